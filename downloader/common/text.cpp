/*
 * Measures, checks and decodes UTF-8 characters, and looks code points up in a table of hidden
 * ones. The lead byte fixes a character's length and the range of its second byte; is_utf8 then
 * steps from character to character by that length. Decoding checks nothing itself, so its length
 * must be a nonzero result of utf8_length_at for the same place.
 */
#include "common/text.h"

#include <algorithm>
#include <iterator>

namespace sd {

std::size_t utf8_length_at(const std::string& text, std::size_t i) {
  const unsigned char c = text[i];
  std::size_t length = 1;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    // After E0, a second byte below A0 would be an overlong form; after ED, one above 9F would be
    // a surrogate.
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else if (c >= 0x80) {
    return 0;
  }
  // This also gives 0 when i is the text's size, where text[i] reads as NUL.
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

char32_t utf8_code_point_at(const std::string& text, std::size_t i, std::size_t length) {
  const unsigned char first = text[i];
  // The mask drops the length bits of the lead byte: for E2 82 AC it leaves 2, and the loop makes
  // 0x82, then 0x20AC.
  char32_t value = length == 1 ? first : first & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    value = value << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  return value;
}

bool is_hidden_character(char32_t code_point) {
  static constexpr struct {
    char32_t first, last;
  } kRanges[] = {
#include "common/hidden_characters.inc"
  };
  // The last range that starts at or before the code point, if it reaches it.
  const auto* after =
      std::upper_bound(std::begin(kRanges), std::end(kRanges), code_point,
                       [](char32_t c, const auto& range) { return c < range.first; });
  // The search needs the ranges sorted and not overlapping; a code point before the first one has
  // no range to step back to.
  return after != std::begin(kRanges) && code_point <= (after - 1)->last;
}

}  // namespace sd
