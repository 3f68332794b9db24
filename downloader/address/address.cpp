#include "address/address.h"

#include <cctype>
#include <cstring>

#include "address/url.h"
#include "platform/names.h"

namespace sd {

namespace {

bool is_blank(unsigned char c) {
  return c <= 0x20;
}

std::string trim(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_blank(text[begin])) ++begin;
  while (end > begin && is_blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// What a page's markup wraps around an address, and the tabs and line ends inside it, are no
// part of the address.
std::string clean(const std::string& address) {
  std::string text = trim(address);
  if (text.size() >= 2 && (text[0] == '"' || text[0] == '\'') && text.back() == text[0]) {
    text = trim(text.substr(1, text.size() - 2));
  }
  std::string kept;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') kept += c;
  }
  return kept;
}

// Bytes from 0x80 up are percent-encoded as they stand: a page's addresses may be in any code
// page, and its server expects them back byte for byte. The second byte of a character of two
// bytes goes with its first, whatever its value: 0x5C there is no backslash.
std::string encode_high_bytes(const std::string& text, bool characters_of_two_bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = text[i];
    const bool pair = characters_of_two_bytes && lead_byte(c) && i + 1 < text.size();
    if (c < 0x80 && !pair) {
      out += static_cast<char>(c);
      continue;
    }
    for (std::size_t k = i; k <= i + (pair ? 1 : 0); ++k) {
      const unsigned char byte = text[k];
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
    if (pair) ++i;
  }
  return out;
}

// An address typed without a scheme is a web address, as in a browser's address bar: so is a host
// name followed by a port ("localhost:8080/"), which reads like a scheme.
std::string with_scheme(const std::string& address) {
  const std::string scheme = scheme_of(address);
  if (!scheme.empty()) {
    const std::size_t colon = address.find(':');
    const std::size_t end = address.find_first_not_of("0123456789", colon + 1);
    const bool port = colon + 1 < address.size() &&
                      std::isdigit(static_cast<unsigned char>(address[colon + 1])) &&
                      (end == std::string::npos || std::strchr("/?#", address[end]) != nullptr);
    if (!port) return address;
  }
  return (address.compare(0, 2, "//") == 0 ? "http:" : "http://") + address;
}

Outcome refused(const std::string& why) {
  return {kRefused, "refused address: " + why};
}

}  // namespace

Outcome resolve_address(const std::string& address, const std::string& page_url, std::string* url) {
  const std::string text = clean(address);
  if (text.empty()) return {kRefused, "no address was given"};
  if (page_url.empty()) {
    return parse_web_address(with_scheme(encode_high_bytes(text, true)), "", url);
  }
  // A fragment alone names a part of the page itself (an SVG filter, an anchor), never a picture.
  if (text[0] == '#') return refused("a reference within the page");
  return parse_web_address(encode_high_bytes(text, true), page_url, url);
}

Outcome resolve_location(const std::string& location, const std::string& from, std::string* url) {
  const Outcome parsed = parse_web_address(encode_high_bytes(location, false), from, url);
  if (parsed.ok()) return parsed;
  const std::string scheme = scheme_of(location);
  if (!scheme.empty() && scheme != "http" && scheme != "https") {
    return refused("redirected to " + location + ", a scheme other than http and https");
  }
  return refused("redirected to " + location + ", which is not a web address");
}

}  // namespace sd
