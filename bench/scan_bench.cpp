// Times one pass over a page file, inside one process, so that only the loop is measured:
//   scan_bench crawl PAGE   the crawler's word loop with all three extractors (downloads, if
//                           any, run as in the crawler: sd.exe beside this binary, then PATH)
//   scan_bench plain PAGE   the same with the plain word loop, one GetWord after another
//   scan_bench count PAGE   the baseline: count the bytes with an unlocked getc on the same
//                           stdio stream
// Prints the seconds the loop took and this process's peak resident size in KiB.

#include <stdio.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <string>

#include "common/buffers.h"
#include "extract/extractors.h"
#include "platform/platform.h"
#include "scanner/scanner.h"

namespace {

long count_bytes() {
  long count = 0;
  while (getc_unlocked(stdin) != EOF) ++count;
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[1] : "";
  if (mode != "crawl" && mode != "plain" && mode != "count") {
    std::fprintf(stderr, "usage: scan_bench crawl|plain|count PAGE\n");
    return 2;
  }
  if (!open_page(argv[2])) return 1;
  // The baseline reads the stream itself, in blocks as large as the scanner's.
  static char block[64 * 1024];
  if (mode == "count") setvbuf(stdin, block, _IOFBF, sizeof block);
  // The report lines of pages with pictures are not what is measured.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  const auto start = std::chrono::steady_clock::now();
  long bytes = 0;
  if (mode == "crawl") {
    crawl_page();
  } else if (mode == "plain") {
    crawl_page_plainly();
  } else {
    bytes = count_bytes();
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  std::fprintf(stderr, "%.6f %ld %ld\n", took.count(), usage.ru_maxrss, bytes);
  return 0;
}
