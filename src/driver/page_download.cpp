#include "driver/page_download.h"

#include <cstdio>

#include "common/buffers.h"
#include "driver/commands.h"
#include "platform/platform.h"
#include "sd_contract.h"

namespace {

// This pass's page: where it finally came from, and its encoding.
struct Page {
  std::string address;
  PageEncoding encoding;
};
Page g_page;

// The first `limit` bytes of a file (all of a small one); empty when it cannot be read.
std::string read_file(const std::string& path, std::size_t limit) {
  std::string text;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char chunk[4096];
    std::size_t got;
    while (text.size() < limit && (got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
      text.append(chunk, got);
    }
    std::fclose(file);
  }
  return text.substr(0, limit);
}

}  // namespace

bool download_page() {
  g_page.address = n;
  pre();
  // The downloader writes the page's final address into a private file of ours: the only record
  // that every file system keeps.
  const std::string result = platform::make_private_file();
  const int status = run_m({{sd::kPageUrlSetting, ""}, {sd::kResultFileSetting, result}});
  const std::string told = read_file(result, 64 * 1024);  // empty when no file could be made
  if (result.empty()) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "crawler: no private file could be made in the folder for temporary files: the "
                 "page's pictures are resolved against the address typed, not where it led\n");
  } else {
    platform::remove_private_file(result);
  }
  g_page.encoding = {};
  // A page that was not stored has no pictures to crawl, and the page file may be an old one.
  if (status != sd::kOk) return false;
  const std::size_t separator = told.find(sd::kResultSeparator);
  const std::string final_address = told.substr(0, separator);
  const std::string label = separator == std::string::npos ? "" : told.substr(separator + 1);
  if (!final_address.empty()) g_page.address = final_address;
  g_page.encoding = page_encoding_of(read_file(f, kPrescanBytes), label);
  if (g_page.encoding.kind == PageEncoding::kUndeclared) g_page.encoding = undeclared_encoding(f);
  return true;
}

const std::string& page_address() {
  return g_page.address;
}

const PageEncoding& page_encoding() {
  return g_page.encoding;
}

void use_page_encoding(const PageEncoding& encoding) {
  g_page.encoding = encoding;
}
