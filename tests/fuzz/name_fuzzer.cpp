// Fuzzes the picture names: any bytes as an alt text and as an address, read in each encoding a
// page may have, made into file names as the extractors make them. Every name must be one file
// name directly inside the pictures folder: not empty, not "." or "..", no '/', no NUL and no
// control character, no character of the Unicode categories Cc, Cf, Zl and Zp in UTF-8 text, at
// most kMaxFileNameBytes, and UTF-8 text whenever the page's encoding is read.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/buffers.h"
#include "extract/names.h"

namespace {

using platform::Charset;

const PageEncoding kEncodings[] = {
    {PageEncoding::kUndeclared, Charset::kUtf8},   {PageEncoding::kUnread, Charset::kUtf8},
    {PageEncoding::kKnown, Charset::kUtf8},        {PageEncoding::kKnown, Charset::kGb18030},
    {PageEncoding::kKnown, Charset::kBig5},        {PageEncoding::kKnown, Charset::kShiftJis},
    {PageEncoding::kKnown, Charset::kWindows1252},
};

bool is_strict_utf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = text[i];
    std::size_t length = c < 0x80                 ? 1
                         : c >= 0xC2 && c <= 0xDF ? 2
                         : c >= 0xE0 && c <= 0xEF ? 3
                         : c >= 0xF0 && c <= 0xF4 ? 4
                                                  : 0;
    if (length == 0 || i + length > text.size()) return false;
    std::uint32_t value = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = text[i + k];
      if ((next & 0xC0) != 0x80) return false;
      value = value << 6 | (next & 0x3F);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < least[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// The first code point of UTF-8 text that hides what a name is: one of the categories Cc, Cf, Zl
// and Zp, looked up in the generated table one range after another; 0 when there is none.
std::uint32_t hidden_code_point(const std::string& name) {
  static constexpr struct {
    std::uint32_t first, last;
  } kHidden[] = {
#include "common/hidden_characters.inc"
  };
  for (std::size_t i = 0; i < name.size();) {
    const unsigned char c = name[i];
    const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::uint32_t value = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length && i + k < name.size(); ++k) {
      value = value << 6 | (static_cast<unsigned char>(name[i + k]) & 0x3F);
    }
    for (const auto& range : kHidden) {
      if (value >= 0x80 && value >= range.first && value <= range.last) return value;
    }
    i += length;
  }
  return 0;
}

void check(const std::string& name, bool text, const char* from) {
  const char* fault = nullptr;
  if (name.empty() || name == "." || name == "..") fault = "no file name";
  if (name.size() > kMaxFileNameBytes) fault = "too long";
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = name[i];
    if (c == '/' || c < 0x20 || c == 0x7F) fault = "a separator or control byte";
    if (text && c == 0xC2 && i + 1 < name.size() &&
        static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      fault = "a C1 control";
    }
  }
  if (text && !is_strict_utf8(name)) fault = "not UTF-8";
  if (text && fault == nullptr && hidden_code_point(name) != 0) fault = "a hidden character";
  // Bytes of an encoding not read here: none that a terminal takes as a C1 control.
  for (unsigned char c : name) {
    if (!text && c >= 0x80 && c <= 0x9F) fault = "a C1 control byte";
  }
  if (fault != nullptr) {
    std::fprintf(stderr, "bad name from the %s: %s:", from, fault);
    for (unsigned char c : name) std::fprintf(stderr, " %02X", c);
    std::fprintf(stderr, "\n");
    std::abort();
  }
}

// The file name a text gets in the pictures folder, as the extractors give it.
std::string confined(const std::string& text, unsigned copy) {
  std::vector<char> buffer(N, '\0');
  std::memcpy(buffer.data(), text.data(), std::min(text.size(), N - 1));
  confine_file_name(buffer.data(), copy);
  return buffer.data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const PageEncoding& encoding = kEncodings[data[0] % (sizeof kEncodings / sizeof kEncodings[0])];
  const unsigned copy = data[1] % 4 + 1;
  const std::string input(reinterpret_cast<const char*>(data + 2), size - 2);
  // An alt text and an address, split at the first NUL (which no value read from a page holds).
  const std::size_t split = input.find('\0');
  const std::string alt = input.substr(0, split);
  const std::string address = split == std::string::npos ? alt : input.substr(split + 1);
  const std::string segment = address.substr(0, address.find('\0'));
  const bool text = encoding.kind != PageEncoding::kUnread;

  const std::string from_segment = stored_name(segment_name(segment, encoding), encoding);
  check(confined(from_segment, copy), text, "address");
  // The alt text with the extension of the address, from its final '.' on.
  const std::string address_text = name_text(segment, encoding);
  const std::size_t dot = address_text.rfind('.');
  const std::string extension = dot == std::string::npos ? "" : address_text.substr(dot);
  const std::string from_alt = stored_name(alt_name(alt, encoding) + extension, encoding);
  check(confined(from_alt, copy), text, "alt text");
  return 0;
}
