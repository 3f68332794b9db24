#include "extract/names.h"

#include <cstring>
#include <string>

#include "common/buffers.h"
#include "common/text.h"
#include "extract/references.h"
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

// UTF-8 bytes with each byte that starts no character as U+FFFD.
std::string repaired_utf8(const std::string& bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = sd::utf8_length_at(bytes, i);
    text += length == 0 ? std::string("\xEF\xBF\xBD") : bytes.substr(i, length);
    i += length == 0 ? 1 : length;
  }
  return text;
}

// The text read in its encoding, with nothing else done.
std::string decoded(const std::string& bytes, const PageEncoding& encoding) {
  switch (encoding.kind) {
    case PageEncoding::kUnread:
      return bytes;
    case PageEncoding::kKnown:
      // The system's UTF-8 decoders are not all as strict as a browser's.
      if (encoding.charset == platform::Charset::kUtf8) return repaired_utf8(bytes);
      return platform::to_utf8(bytes, encoding.charset);
    case PageEncoding::kUndeclared:
      break;
  }
  // GBK is the legacy encoding of the people this tool was made for.
  return sd::is_utf8(bytes) ? bytes : platform::to_utf8(bytes, platform::Charset::kGb18030);
}

// The length of the UTF-8 character at `text[i]` when it is one that changes how a name shows
// without showing itself (is_hidden_character); 0 otherwise.
std::size_t hidden_character_at(const std::string& text, std::size_t i) {
  if (static_cast<unsigned char>(text[i]) < 0x80) return 0;  // ASCII controls are bytes
  const std::size_t length = sd::utf8_length_at(text, i);
  return length > 0 && sd::is_hidden_character(sd::utf8_code_point_at(text, i, length)) ? length
                                                                                        : 0;
}

// Each control character as '_', and in UTF-8 text each character that hides what a name is
// (hidden_character_at), as browsers write them in a file they save; in bytes of an encoding
// not read here, each byte 0x80 to 0x9F (a C1 control to a terminal that reads them so).
std::string without_controls(const std::string& text, bool utf8) {
  std::string clean;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = text[i];
    const std::size_t hidden = utf8 ? hidden_character_at(text, i) : 0;
    if (c < 0x20 || c == 0x7F || hidden > 0 || (!utf8 && c >= 0x80 && c <= 0x9F)) {
      clean += '_';
      i += hidden > 0 ? hidden - 1 : 0;
    } else {
      clean += static_cast<char>(c);
    }
  }
  return clean;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-encoded bytes decoded, when the result is UTF-8 text; `text` as it is otherwise.
std::string without_percent_escapes(const std::string& text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int high = text[i] == '%' && i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    const int low = high >= 0 ? hex_value(text[i + 2]) : -1;
    if (low >= 0) {
      plain += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      plain += text[i];
    }
  }
  return sd::is_utf8(plain) ? plain : text;
}

}  // namespace

std::size_t character_boundary(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  if (sd::is_utf8(text)) {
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

std::string name_text(const std::string& bytes, const PageEncoding& encoding) {
  return without_controls(decoded(bytes, encoding), encoding.kind != PageEncoding::kUnread);
}

std::string alt_name(const std::string& bytes, const PageEncoding& encoding) {
  if (encoding.kind == PageEncoding::kUnread) {
    std::string text = bytes;
    decode_references(text.data());
    text.resize(std::strlen(text.c_str()));  // the references decoded never grow it
    return without_controls(text, false);
  }
  return without_controls(decode_all_references(decoded(bytes, encoding)), true);
}

std::string segment_name(const std::string& bytes, const PageEncoding& encoding) {
  if (encoding.kind == PageEncoding::kUnread) return without_controls(bytes, false);
  return without_controls(without_percent_escapes(decoded(bytes, encoding)), true);
}

std::string stored_name(const std::string& text, const PageEncoding& encoding) {
  if (encoding.kind == PageEncoding::kUnread) return text;
  return platform::file_system_name(text);
}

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
