#pragma once
// The scanner's one source of characters: one byte at a time from the buffered standard input,
// with the page file's text-mode rules (a carriage return before a line feed and the byte 0x1A),
// and EOF, never a byte value, for the end of input.

#include <stdio.h>

#include <array>

#include "platform/platform.h"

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

/// The next byte as the stream holds it, before text mode.
inline int read_raw() {
  return getc_unlocked(stdin);
}

/// What text mode makes of a byte just read: a carriage return followed by a line feed is one
/// line feed, 0x1A ends the input. Every other byte stays.
inline int text_mode(int c) {
  if (__builtin_expect(c == '\r' || c == 0x1A, 0)) return platform::text_mode_byte(c);
  return c;
}

/// The next character.
inline int read_char() {
  return text_mode(read_raw());
}

}  // namespace scanner
