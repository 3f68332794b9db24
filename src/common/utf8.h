#pragma once
// UTF-8 as a browser's decoder reads it: no overlong form, no surrogate, nothing beyond U+10FFFF.

#include <cstddef>
#include <string>

/// The length of the UTF-8 character at `text[i]`; 0 where none starts (an overlong form, a
/// surrogate, beyond U+10FFFF, cut short).
std::size_t utf8_length_at(const std::string& text, std::size_t i);

/// True when `text` is UTF-8 throughout.
bool is_utf8(const std::string& text);
