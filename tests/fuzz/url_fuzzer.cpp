// Fuzzes the downloader's address resolution: any bytes a page holds, against a few page
// addresses, as a picture's address and as a redirect's Location. A resolved address must be
// printable ASCII without blanks (nothing in it can end a request line or a header), and must
// resolve to itself again.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "address/address.h"

namespace {

const char* const kPages[] = {"", "http://example.org/foo/bar?q#f", "https://u:p@[::1]:8443/a/b/",
                              "http://127.0.0.1/"};

void check(const std::string& from, const std::string& url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7F) {
      std::fprintf(stderr, "byte 0x%02X in %s (from %s)\n", c, url.c_str(), from.c_str());
      std::abort();
    }
  }
  std::string again;
  const sd::Outcome outcome = sd::resolve_address(url, "", &again);
  if (!outcome.ok() || again != url) {
    std::fprintf(stderr, "%s resolves to %s (%s)\n", url.c_str(), again.c_str(),
                 outcome.reason.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string page = kPages[data[0] % (sizeof kPages / sizeof kPages[0])];
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string url;
  if (sd::resolve_address(input, page, &url).ok()) check(input, url);
  if (!page.empty() && sd::resolve_location(input, page, &url).ok()) check(input, url);
  return 0;
}
