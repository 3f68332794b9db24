#include "extract/extractors.h"

#include "common/buffers.h"
#include "scanner/scanner.h"

void crawl_page() {
  while (GetWord(d)) {
  }
}
