#include "extract/references.h"

#include <cstring>

namespace {

struct Named {
  const char* name;  // with its closing ';'
  char character;
};
constexpr Named kNamed[] = {
    {"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};

int digit_value(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character of a numeric reference whose text follows "&#", and its length after the '&';
// 0 when it is malformed or names no printable ASCII character.
bool numeric(const char* text, std::size_t* length, char* character) {
  const bool hex = *text == 'x' || *text == 'X';
  const int base = hex ? 16 : 10;
  const char* p = text + (hex ? 1 : 0);
  const char* digits = p;
  long value = 0;
  for (int digit; (digit = digit_value(*p, base)) >= 0; ++p) {
    value = value * base + digit;
    if (value > 0x7E) return false;  // also keeps the value from overflowing
  }
  if (p == digits || *p != ';' || value < 0x20) return false;
  *length = static_cast<std::size_t>(p + 1 - (text - 1));
  *character = static_cast<char>(value);
  return true;
}

// The character that a reference starting after '&' stands for, and its length after the '&'.
bool reference(const char* text, std::size_t* length, char* character) {
  if (*text == '#') return numeric(text + 1, length, character);
  for (const Named& named : kNamed) {
    const std::size_t size = std::strlen(named.name);
    if (std::strncmp(text, named.name, size) == 0) {
      *length = size;
      *character = named.character;
      return true;
    }
  }
  return false;
}

}  // namespace

void decode_references(char* value) {
  char* out = value;
  for (const char* in = value; *in != '\0';) {
    std::size_t length;
    char character;
    if (*in == '&' && reference(in + 1, &length, &character)) {
      *out++ = character;
      in += 1 + length;
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
}
