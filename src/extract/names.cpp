#include "extract/names.h"

#include <cstring>
#include <string>

#include "common/buffers.h"
#include "platform/platform.h"

bool FindLast(char* destination, const char* address) {
  const char* slash = std::strrchr(address, '/');
  if (slash == nullptr || slash[1] == '\0') return false;
  std::memmove(destination, slash + 1, std::strlen(slash + 1) + 1);
  return true;
}

bool FindFormAppend(char* destination, const char* address) {
  const char* dot = std::strrchr(address, '.');
  if (dot == nullptr) return false;
  const std::size_t extension = std::strlen(dot);
  std::size_t end = std::strlen(destination);
  if (end + extension > N - 1) end = N - 1 - extension;
  std::memmove(destination + end, dot, extension + 1);
  return true;
}

bool FindForm(char* destination, const char* address) {
  const char* dot = std::strrchr(address, '.');
  if (dot == nullptr || dot[1] == '\0') return false;
  std::memmove(destination, dot + 1, std::strlen(dot + 1) + 1);
  return true;
}

namespace {

// Longer tails than this after the final '.' are no extension worth keeping whole.
constexpr std::size_t kMaxExtensionBytes = 32;

bool is_utf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = text[i];
    const std::size_t length = c < 0x80           ? 1
                               : (c >> 5) == 0x06 ? 2
                               : (c >> 4) == 0x0E ? 3
                               : (c >> 3) == 0x1E ? 4
                                                  : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// The longest prefix of `text` of at most `limit` bytes that ends between two characters: of
// UTF-8 when the text is UTF-8, otherwise of a double-byte code page such as 936.
std::size_t character_boundary(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  if (is_utf8(text)) {
    while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
    return limit;
  }
  std::size_t i = 0;
  while (i < limit) {
    const unsigned char c = text[i];
    const std::size_t length = c >= 0x81 && c <= 0xFE ? 2 : 1;
    if (i + length > limit) break;
    i += length;
  }
  return i;
}

}  // namespace

void confine_file_name(char* name, unsigned copy) {
  std::string text(name);
  // A name never holds a folder separator, nor a control byte that would act on the terminal
  // that shows it.
  for (char& c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '/' || byte < 0x20 || byte == 0x7F) c = '_';
  }
  // The folder itself and its parent are never a picture's name.
  if (text.empty()) {
    text = "_";
  } else if (text == "." || text == "..") {
    text.assign(text.size(), '_');
  }

  std::string stem = text, extension;
  const std::size_t dot = text.rfind('.');
  if (dot != std::string::npos && text.size() - dot <= kMaxExtensionBytes) {
    stem = text.substr(0, dot);
    extension = text.substr(dot);
  }
  const std::string counter = copy > 1 ? " (" + std::to_string(copy) + ")" : "";
  const std::size_t room = kMaxFileNameBytes - counter.size() - extension.size();
  stem.resize(character_boundary(stem, room));
  // The file system's own rules change nothing here but short device names.
  text = platform::accepted_file_name(stem + counter + extension);
  std::memcpy(name, text.c_str(), text.size() + 1);
}
