#pragma once
// The one form of a command line in `m`: plain words separated by blanks, and arguments written
// in double quotes, in which a double quote of the argument itself is doubled. Every other byte
// inside the quotes (blanks, line feeds, $ ` \ ; & | < > ^ % and bytes 0x80 to 0xFF) is an
// ordinary byte of the argument. The builders write it, the interpreter splits it, and nothing
// else reads it.

#include <cstddef>
#include <string>
#include <vector>

/// Builds a command line into a fixed buffer; refuses anything that would not fit.
class CommandLineWriter {
 public:
  CommandLineWriter(char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}

  /// Appends text as it stands (a program name, a separator).
  void plain(const char* text);
  /// Appends the bytes of the given texts, one after the other, as one quoted argument.
  void argument(const char* first, const char* second = "");
  /// Terminates the line. When anything did not fit, the line is left empty and false comes back.
  bool finish();

 private:
  void put(char c);

  char* buffer_;
  std::size_t capacity_;
  std::size_t length_ = 0;
  bool overflow_ = false;
};

/// Splits a command line into its arguments, undoing exactly what CommandLineWriter wrote.
std::vector<std::string> split_command_line(const char* line);
