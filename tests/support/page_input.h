#pragma once
// Feeds test text to the scanner as the page: standard input is re-opened on a file holding it.

#include <string>

/// Makes `bytes` the page on standard input.
void feed_page(const std::string& bytes);

/// Reads what is left of standard input, through the scanner's character source.
std::string rest_of_page();

/// A buffer of N bytes holding `text` and NUL bytes after it.
class TestBuffer {
 public:
  explicit TestBuffer(const std::string& text = "");
  TestBuffer(const TestBuffer&) = delete;
  TestBuffer& operator=(const TestBuffer&) = delete;
  ~TestBuffer();
  char* data() { return data_; }
  /// The buffer's string, up to its first NUL.
  std::string str() const { return data_; }

 private:
  char* data_;
};
