/*
 * Puts test pages through the crawler's own way of opening a page, by way of a temporary file.
 */
#include "support/page_input.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/buffers.h"
#include "platform/platform.h"
#include "scanner/scanner.h"

void feed_page(const std::string& bytes) {
  // The name is made once per process; each later page overwrites the same file.
  static const std::string path = [] {
    char name[] = "/tmp/crawler-page-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    return std::string(name);
  }();
  FILE* file = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  // The file is closed before this, so that all its bytes are written out when the scanner opens
  // it.
  open_page(path.c_str());
}

std::string rest_of_page() {
  std::string rest;
  for (int c = scanner::read_char(); c != EOF; c = scanner::read_char()) rest += char(c);
  return rest;
}

TestBuffer::TestBuffer(const std::string& text) : data_(static_cast<char*>(std::calloc(N, 1))) {
  std::memcpy(data_, text.data(), text.size());
}

TestBuffer::~TestBuffer() {
  std::free(data_);
}
