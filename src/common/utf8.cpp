/*
 * Measures one character from its lead byte, which fixes the length and narrows the second byte's
 * range; is_utf8 walks a text by those lengths.
 */
#include "common/utf8.h"

std::size_t utf8_length_at(const std::string& text, std::size_t i) {
  const unsigned char c = text[i];
  std::size_t length = 1;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    // E0 80 80 would be an overlong NUL, so after E0 the second byte starts at A0.
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else if (c >= 0x80) {
    // Stray continuation bytes, C0, C1 and F5 to FF end here.
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = text[i + k];
    if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

bool is_utf8(const std::string& text) {
  for (std::size_t i = 0, length; i < text.size(); i += length) {
    if ((length = utf8_length_at(text, i)) == 0) return false;
  }
  return true;
}
