/*
 * Delivers quoted, bracketed and stop-delimited text from the shared character source. The quote
 * and bracket readers pass over everything up to an opening mark, then leave the storing to
 * read_span_after_opening. What they pass over is consumed even when they return false.
 */
#include <cstdarg>
#include <vector>

#include "common/buffers.h"
#include "scanner/char_source.h"
#include "scanner/scanner.h"

using scanner::read_char;

namespace {

bool skip_to(int opening) {
  int c;
  do {
    c = read_char();
    if (c == EOF) return false;
  } while (c != opening);
  return true;
}

bool read_bracketed(char* buffer, int opening, int closing) {
  return skip_to(opening) && read_span_after_opening(buffer, closing);
}

}  // namespace

bool read_span_after_opening(char* buffer, int closing) {
  std::size_t length = 0;
  // The closing character is tested before anything is stored, so "()" gives an empty string.
  for (int c = read_char(); c != closing; c = read_char()) {
    if (c == EOF) return false;
    if (length < N - 1) buffer[length++] = static_cast<char>(c);
  }
  buffer[length] = '\0';
  return true;
}

bool GetText(char* buffer) {
  int c;
  do {
    c = read_char();
    if (c == EOF) return false;
  } while (c != '"' && c != '\'');
  // The mark found is also the closing one, so an apostrophe inside double quotes is kept as text.
  return read_span_after_opening(buffer, c);
}

bool GetSmallBracket(char* buffer) {
  return read_bracketed(buffer, '(', ')');
}
bool GetMiddleBracket(char* buffer) {
  return read_bracketed(buffer, '[', ']');
}
bool GetBigBracket(char* buffer) {
  return read_bracketed(buffer, '{', '}');
}
bool GetTipBracket(char* buffer) {
  return read_bracketed(buffer, '<', '>');
}

bool GetPartUntil(char* buffer, int count, ...) {
  // The end of input always stops the read; the caller's stops are compared as signed bytes.
  std::vector<int> stops;
  va_list args;
  va_start(args, count);
  for (int i = 0; i < count; ++i) stops.push_back(va_arg(args, int));
  va_end(args);

  std::size_t position = 0;
  for (;;) {
    const int c = read_char();
    if (c == EOF) break;
    bool stop = false;
    // Byte 0xA3 is read as 163 but matches a stop of -93.
    for (int value : stops) stop = stop || static_cast<signed char>(c) == value;
    if (stop) break;
    if (position < N - 1) buffer[position++] = static_cast<char>(c);
    // The blank just stored is dropped with all before it: "ab cd;" with stop ';' delivers "cd".
    if (c == ' ') position = 0;
  }
  buffer[position] = '\0';
  return true;
}
