#pragma once
// The scanner's one source of characters: the page, one byte at a time, from a buffer the scanner
// owns and fills from standard input a block at a time (as lua's lzio holds its chunk), with the
// page file's text-mode rules (a carriage return before a line feed, the byte 0x1A) applied here
// alone, and EOF, never a byte value, for the end of input.

#include <stdio.h>

#include <array>
#include <cstddef>
#include <vector>

namespace scanner {

/// The classes of what a read can give: word characters, the ones text mode may change or that
/// end the input (carriage return, 0x1A, EOF), and all others.
enum CharClass : unsigned char { kOther = 0, kLetter = 1, kSpecial = 2 };

constexpr std::array<CharClass, 257> class_table() {
  std::array<CharClass, 257> classes{};
  for (int c = -1; c < 256; ++c) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    classes[c + 1] = c == EOF || c == '\r' || c == 0x1A ? kSpecial : letter ? kLetter : kOther;
  }
  return classes;
}

/// Indexed by the character plus one, so that EOF (-1) has its own entry.
inline constexpr std::array<CharClass, 257> kCharClass = class_table();

/// The class of a byte value or EOF.
inline CharClass char_class(int c) {
  return kCharClass[c + 1];
}

/// What the scanner has read of the page: its unread bytes are [next, end).
struct Input {
  const unsigned char* next = nullptr;
  const unsigned char* end = nullptr;
  bool ended = false;  // the end of input, or 0x1A, was met: every read finds EOF from now on
  long consumed = 0;   // the bytes of the page before those in the buffer
};

/// Everything the scanner holds, in one place, as lua's LexState holds its current character
/// beside its ZIO: the input, the block it is read into, and the character that ended the last
/// word a reader stored.
struct State {
  Input input;
  std::vector<unsigned char> block;
  std::size_t block_size = 64 * 1024;  // the tests make blocks small to cross their boundaries
  int word_end = EOF;
  // For a page file still being written: asked at its end so far, true when more may have come.
  bool (*more)() = nullptr;
};
extern State g_state;

/// The scanner's state, as every reader reads it (the fast loops too).
inline State& state() {
  return g_state;
}

/// Reads the next block of the page into the buffer (only when it holds nothing unread). False,
/// with the input ended, at the end of the page.
bool fill();

/// Starts reading a new page: standard input has been re-opened on it (or on the console), and
/// nothing read before is kept.
void start_input();

/// The position in the page of the next unread byte.
long input_position();

/// How many bytes a block holds (0: the crawler's own size); the tests make blocks small.
void set_block_size(std::size_t bytes);

/// What text mode makes of a carriage return or 0x1A just read: a line feed for a carriage
/// return followed by one (consumed), the carriage return itself otherwise, and EOF for 0x1A,
/// after which the input stays at its end.
int text_mode_rare(int c);

/// The next byte as the page holds it, before text mode.
inline int read_raw() {
  Input& input = state().input;
  if (__builtin_expect(input.next == input.end, 0) && !fill()) return EOF;
  return *input.next++;
}

/// What text mode makes of a byte just read.
inline int text_mode(int c) {
  if (__builtin_expect(c == '\r' || c == 0x1A, 0)) return text_mode_rare(c);
  return c;
}

/// The next character.
inline int read_char() {
  return text_mode(read_raw());
}

}  // namespace scanner
