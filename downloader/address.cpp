#include "address.h"

#include <cctype>
#include <cstring>

#include "platform.h"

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

std::string percent_encode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  bool in_query = false;
  bool second_byte = false;  // of a character of two bytes: never a backslash, '?' or '#'
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = text[i];
    const bool plain = !second_byte;
    second_byte = plain && lead_byte(c) && i + 1 < text.size();
    if (plain && (c == '?' || c == '#')) in_query = true;
    if (plain && c == '\\' && !in_query) {
      out += '/';  // as browsers read a backslash in the path of a web address
    } else if (!plain || c <= 0x20 || c >= 0x7F || std::strchr("\"<>`{}|^\\", c) != nullptr) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The scheme an address begins with, lower-cased; empty when it has none.
std::string scheme_of(const std::string& address) {
  if (address.empty() || !std::isalpha(static_cast<unsigned char>(address[0]))) return "";
  for (std::size_t i = 1; i < address.size(); ++i) {
    const unsigned char c = address[i];
    if (c == ':') {
      std::string scheme = address.substr(0, i);
      for (char& s : scheme) s = static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      return scheme;
    }
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return "";
  }
  return "";
}

// An address typed without a scheme is a web address, as in a browser's address bar.
std::string with_scheme(const std::string& address) {
  if (!scheme_of(address).empty()) return address;
  return (address.compare(0, 2, "//") == 0 ? "http:" : "http://") + address;
}

Outcome refused(const std::string& why) {
  return {kRefused, "refused address: " + why};
}

Outcome check_scheme(const std::string& address) {
  const std::string scheme = scheme_of(address);
  if (scheme == "http" || scheme == "https") return {};
  return refused("only http and https are fetched, not " + scheme + ":");
}

}  // namespace

Outcome resolve_address(const std::string& address, const std::string& page_url, std::string* url) {
  std::string text = percent_encode(clean(address));
  if (text.empty()) return {kRefused, "no address was given"};
  const std::string page = page_url.empty() ? "" : with_scheme(percent_encode(clean(page_url)));
  if (page.empty()) text = with_scheme(text);
  if (!scheme_of(text).empty()) {
    Outcome outcome = check_scheme(text);
    if (!outcome.ok()) return outcome;
  }

  if (!combine_address(page, text, url)) return refused("not a web address");
  return check_scheme(*url);
}

}  // namespace sd
