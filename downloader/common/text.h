#pragma once
// Text as browsers read it and show it: UTF-8 as a browser's decoder reads it (no overlong form,
// no surrogate, nothing beyond U+10FFFF), and the characters that change how text shows without
// showing themselves. Both programs read names and addresses by these rules.

#include <cstddef>
#include <string>

namespace sd {

/// The length of the UTF-8 character at `text[i]`; 0 where none starts (an overlong form, a
/// surrogate, beyond U+10FFFF, cut short).
std::size_t utf8_length_at(const std::string& text, std::size_t i);

/// True when `text` is UTF-8 throughout.
bool is_utf8(const std::string& text);

/// The code point of the UTF-8 character of `length` bytes (utf8_length_at) at `text[i]`.
char32_t utf8_code_point_at(const std::string& text, std::size_t i, std::size_t length);

/// True for a character that changes how text shows without showing itself: one of the Unicode
/// categories Cc, Cf, Zl and Zp (controls, format characters such as bidirectional controls and
/// invisible ones, line and paragraph separators), as browsers keep them out of a saved file's
/// name.
bool is_hidden_character(char32_t code_point);

}  // namespace sd
