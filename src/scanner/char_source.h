#pragma once
// The scanner's one way of reading a character: one byte from the buffered standard input, with
// the page file's text-mode rules, and EOF (never a byte value) for the end of input.

#include <stdio.h>

#include "platform/platform.h"

namespace scanner {

inline int read_char() {
  int c = getc_unlocked(stdin);
  // Text mode changes only carriage returns and 0x1A; every other byte passes straight through.
  if (__builtin_expect(c == '\r' || c == 0x1A, 0)) return platform::text_mode_byte(c);
  return c;
}

}  // namespace scanner
