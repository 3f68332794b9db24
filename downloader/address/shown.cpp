#include "address/shown.h"

#include <algorithm>
#include <vector>

#include "address/url.h"
#include "common/text.h"
#include "platform/names.h"

namespace sd {

namespace {

// True when `text` is UTF-8 whose every character shows itself.
bool printable_utf8(const std::string& text) {
  for (std::size_t i = 0, length; i < text.size(); i += length) {
    length = utf8_length_at(text, i);
    if (length == 0 || is_hidden_character(utf8_code_point_at(text, i, length))) return false;
  }
  return true;
}

// `part` with each run of percent-encoded bytes from 0x80 up decoded where it makes printable
// text, character by character.
std::string decoded(const std::string& part) {
  std::string shown;
  for (std::size_t i = 0; i < part.size();) {
    // The run of escapes of bytes from 0x80 up that starts here.
    std::string bytes;
    std::size_t end = i;
    while (end + 2 < part.size() && part[end] == '%' && hex_value(part[end + 1]) >= 8 &&
           hex_value(part[end + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(part[end + 1]) * 16 + hex_value(part[end + 2]));
      end += 3;
    }
    if (bytes.empty()) {
      shown += part[i++];
      continue;
    }
    // Each character of the run on its own: one that does not show stays encoded.
    for (std::size_t k = 0; k < bytes.size();) {
      const std::size_t length = utf8_length_at(bytes, k);
      std::string text;
      if (length > 0 && !is_hidden_character(utf8_code_point_at(bytes, k, length)) &&
          shows_as_text(bytes.substr(k, length), &text)) {
        shown += text;
        k += length;
      } else {
        shown += part.substr(i + 3 * k, 3);
        ++k;
      }
    }
    i = end;
  }
  return shown;
}

}  // namespace

std::size_t character_length(const std::string& text, std::size_t i) {
  const unsigned char byte = static_cast<unsigned char>(text[i]);
  std::size_t length = lead_byte(byte) ? 2 : 1;
  while (!lead_byte(byte) && i + length < text.size() &&
         (static_cast<unsigned char>(text[i + length]) & 0xC0) == 0x80) {
    ++length;
  }
  return std::min(length, text.size() - i);
}

std::string shortened(const std::string& address) {
  if (address.size() <= kShortenedOver) return address;
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < address.size(); i += character_length(address, i)) {
    starts.push_back(i);
  }
  if (starts.size() <= 160) return address;
  const std::size_t head = starts[120], tail = starts[starts.size() - 40];
  return address.substr(0, head) + "... (" + std::to_string(address.size()) + " bytes) ..." +
         address.substr(tail);
}

std::string shown_host(const std::string& host) {
  std::string unicode, text;
  if (!domain_to_unicode(host, &unicode) || !printable_utf8(unicode) ||
      !shows_as_text(unicode, &text)) {
    return host;
  }
  return text;
}

std::string shown_address(const WebAddress& url) {
  std::string shown = url.scheme + "://" + shown_host(url.host);
  if (url.port >= 0) shown += ":" + std::to_string(url.port);
  shown += decoded(url.path);
  if (url.has_query) shown += "?" + decoded(url.query);
  if (url.has_fragment) shown += "#" + decoded(url.fragment);
  return shown;
}

}  // namespace sd
