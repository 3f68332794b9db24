// Feeds arbitrary bytes as the page to the word loop with all three extractors. Instead of
// running the downloads, every command is checked: it must split into sd.exe and exactly two
// arguments, the picture's address byte for byte and one file name directly inside pictures/.
// Then the fast word loop is checked against the plain one on the same page.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/buffers.h"
#include "common/command_line.h"
#include "driver/commands.h"
#include "extract/extractors.h"
#include "extract/names.h"
#include "platform/platform.h"
#include "scanner/scanner.h"
#include "support/word_loop_check.h"

namespace {

void fail(const char* what, const char* line) {
  std::fprintf(stderr, "bad download command (%s): %s\n", what, line);
  std::abort();
}

int check_command(const char* line, const platform::Environment&) {
  const std::vector<std::string> args = split_command_line(line);
  if (args.size() != 3) fail("not three words", line);
  if (args[0] != "sd.exe") fail("not the downloader", line);
  if (args[1] != s) fail("address changed", line);
  const std::string folder = "pictures/";
  if (args[2].compare(0, folder.size(), folder) != 0) fail("outside the pictures folder", line);
  const std::string name = args[2].substr(folder.size());
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.size() > kMaxFileNameBytes) {
    fail("not one file name", line);
  }
  if (name != l) fail("name differs from the one reported", line);
  // Let some downloads fail, to walk the failure lines too.
  return static_cast<unsigned char>(s[0]) % 3 == 0 ? 6 : 0;
}

std::string page_path() {
  const char* shm = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return std::string(shm) + "/crawl-fuzz-" + std::to_string(getpid());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The report lines would flood the fuzzer's output.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = page_path();
  FILE* page = std::fopen(path.c_str(), "wb");
  if (page == nullptr) std::abort();
  std::fwrite(data, 1, size, page);
  std::fclose(page);
  open_page(path.c_str());
  use_command_runner(check_command);
  crawl_page();
  // Every buffer's last byte stays NUL, whatever the page.
  for (const char* buffer : {n, d, s, l, m}) {
    if (buffer[N - 1] != '\0') std::abort();
  }
  // Both word loops do the same, with a stdio buffer of 1 byte, of 7 or the crawler's own.
  const std::size_t buffer_sizes[] = {1, 7, 0};
  const std::string difference = compare_word_loops(
      std::string(reinterpret_cast<const char*>(data), size), buffer_sizes[size % 3]);
  if (!difference.empty()) {
    std::fprintf(stderr, "the word loops differ: %s\n", difference.c_str());
    std::abort();
  }
  return 0;
}
