#include "address/address.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "address/url.h"
#include "platform/names.h"

namespace sd {

namespace {

// The quotation mark that a character reference at `text[at]` stands for (&quot;, &#34;, &#x27;,
// &apos; ...), with its length; 0 for anything else.
char quote_reference(const std::string& text, std::size_t at, std::size_t* length) {
  for (const char* name : {"&quot;", "&QUOT;", "&apos;"}) {
    if (text.compare(at, std::strlen(name), name) == 0) {
      *length = std::strlen(name);
      return name[1] == 'a' ? '\'' : '"';
    }
  }
  if (text.compare(at, 2, "&#") != 0) return 0;
  const bool hex = at + 2 < text.size() && (text[at + 2] == 'x' || text[at + 2] == 'X');
  const char* digits = text.c_str() + at + 2 + (hex ? 1 : 0);
  const unsigned char first = static_cast<unsigned char>(*digits);
  if (hex ? std::isxdigit(first) == 0 : std::isdigit(first) == 0) return 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(digits, &end, hex ? 16 : 10);
  if (*end != ';' || (value != '"' && value != '\'')) return 0;
  *length = static_cast<std::size_t>(end + 1 - (text.c_str() + at));
  return static_cast<char>(value);
}

// What a page's markup wraps around an address (quotation marks, or the character references a
// style attribute writes for them, as in url(&quot;...&quot;)) is no part of it; blanks, tabs
// and line ends go as the parser drops them.
std::string clean(const std::string& address) {
  std::string text = trimmed_address(address);
  if (text.size() >= 2 && (text[0] == '"' || text[0] == '\'') && text.back() == text[0]) {
    return trimmed_address(text.substr(1, text.size() - 2));
  }
  std::size_t opening = 0, closing = 0;
  const char quote = quote_reference(text, 0, &opening);
  if (quote == 0) return text;
  for (std::size_t end = text.rfind('&'); end != std::string::npos && end >= opening;
       end = end == 0 ? std::string::npos : text.rfind('&', end - 1)) {
    if (quote_reference(text, end, &closing) == quote && end + closing == text.size()) {
      return trimmed_address(text.substr(opening, end - opening));
    }
  }
  return text;
}

// Bytes from 0x80 up are percent-encoded as they stand: a page's addresses may be in any code
// page, and its server expects them back byte for byte. The second byte of a character of two
// bytes goes with its first, whatever its value: 0x5C there is no backslash.
std::string encode_high_bytes(const std::string& text, bool characters_of_two_bytes) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = text[i];
    const bool pair = characters_of_two_bytes && lead_byte(c) && i + 1 < text.size();
    if (c < 0x80 && !pair) {
      out += static_cast<char>(c);
      continue;
    }
    for (std::size_t k = i; k <= i + (pair ? 1 : 0); ++k) {
      append_percent_encoded(static_cast<unsigned char>(text[k]), &out);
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

// A path of the local file system, typed where an address belongs: "/home/me/page.html",
// "./page.html", "../page.html", "~/page.html", "C:\page.html", "D:/page.html".
bool local_path(const std::string& text) {
  if (text[0] == '/') return text.compare(0, 2, "//") != 0;
  if (text[0] == '~' || text.compare(0, 2, "./") == 0 || text.compare(0, 3, "../") == 0 ||
      text == "." || text == "..") {
    return true;
  }
  return text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
         (text[2] == '\\' || text[2] == '/');
}

}  // namespace

Outcome resolve_address(const std::string& address, const WebAddress* page, WebAddress* url) {
  const std::string text = clean(address);
  if (text.empty()) return {kRefused, "no address was given"};
  if (page == nullptr && local_path(text)) {
    return refused_address(
        "a local file, which is not read: an address starts with http:// or https://");
  }
  if (page == nullptr) {
    return parse_web_address(with_scheme(encode_high_bytes(text, true)), nullptr, url);
  }
  // A fragment alone names a part of the page itself (an SVG filter, an anchor), never a picture.
  if (text[0] == '#') return refused_address("a reference within the page");
  return parse_web_address(encode_high_bytes(text, true), page, url);
}

Outcome resolve_address(const std::string& address, const std::string& page_url, std::string* url) {
  WebAddress page, resolved;
  if (!page_url.empty() && !parse_web_address(page_url, nullptr, &page).ok()) {
    return refused_address("the page's own address is no web address");
  }
  const Outcome outcome = resolve_address(address, page_url.empty() ? nullptr : &page, &resolved);
  if (outcome.ok()) *url = resolved.href();
  return outcome;
}

Outcome resolve_location(const std::string& location, const WebAddress& from, WebAddress* url) {
  const Outcome parsed = parse_web_address(encode_high_bytes(location, false), &from, url);
  if (parsed.ok()) return parsed;
  const std::string scheme = scheme_of(location);
  if (!scheme.empty() && scheme != "http" && scheme != "https") {
    return refused_address("redirected to " + location + ", a scheme other than http and https");
  }
  return refused_address("redirected to " + location + ", which is not a web address");
}

Outcome resolve_location(const std::string& location, const std::string& from, std::string* url) {
  WebAddress base, resolved;
  if (!parse_web_address(from, nullptr, &base).ok()) {
    return refused_address("the page's own address is no web address");
  }
  const Outcome outcome = resolve_location(location, base, &resolved);
  if (outcome.ok()) *url = resolved.href();
  return outcome;
}

}  // namespace sd
