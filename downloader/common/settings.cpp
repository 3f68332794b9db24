/*
 * Looks settings up by name, checks and splits proxy addresses, and decides which proxy a request
 * uses and which hosts go without one. A proxy's text goes through read_proxy first, since
 * proxy_fault refuses one without a scheme. Both proxy_fault and proxy_named_for rest on the split
 * made by parts_of, while bypasses_proxy cuts no_proxy into entries and asks covers about each
 * until one matches.
 */
#include "common/settings.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>

namespace sd {

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A proxy's address in its parts: what comes before the host (the scheme and "://"), the user's
// name and password with their '@', the host and its ":PORT", and whatever follows.
struct ProxyParts {
  std::string scheme, credentials, host_and_port, rest;
};

ProxyParts parts_of(const std::string& proxy) {
  ProxyParts parts;
  const std::size_t separator = proxy.find("://");
  const std::size_t start = separator == std::string::npos ? 0 : separator + 3;
  parts.scheme = proxy.substr(0, start);
  const std::size_t end = std::min(proxy.find_first_of("/?#", start), proxy.size());
  // The last '@' before the end of the host part counts, so a password may hold an '@' itself.
  const std::size_t at = proxy.rfind('@', end == 0 ? 0 : end - 1);
  // An '@' found before start lies in the scheme part and separates no credentials.
  const std::size_t host = at == std::string::npos || at < start ? start : at + 1;
  parts.credentials = proxy.substr(start, host - start);
  parts.host_and_port = proxy.substr(host, end - host);
  parts.rest = proxy.substr(end);
  return parts;
}

// The 32 bits of a dotted IPv4 address; false for anything else.
bool ipv4(const std::string& text, std::uint32_t* value) {
  std::uint32_t result = 0;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && (i >= text.size() || text[i++] != '.')) return false;
    std::size_t digits = 0;
    unsigned number = 0;
    // Stopping at four digits keeps number at 9999 or less, so it can't overflow before the check
    // against 255.
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 4) {
      number = number * 10 + static_cast<unsigned>(text[i++] - '0');
      ++digits;
    }
    if (digits == 0 || number > 255) return false;
    result = result << 8 | number;
  }
  *value = result;
  // Text left over, as in "1.2.3.4.5", gives false although value is already written, so callers
  // use value only after true.
  return i == text.size();
}

// True when no_proxy's entry `entry` covers `host` (lower case, without a final dot).
bool covers(std::string entry, const std::string& host) {
  if (entry == "*") return true;
  std::uint32_t address = 0, network = 0;
  const std::size_t slash = entry.find('/');
  if (slash != std::string::npos) {
    char* end = nullptr;
    const long bits = std::strtol(entry.c_str() + slash + 1, &end, 10);
    // An entry with a slash covers IPv4 hosts alone: a domain name as host fails ipv4 and ends
    // here.
    if (*end != '\0' || bits < 0 || bits > 32 || !ipv4(host, &address) ||
        !ipv4(entry.substr(0, slash), &network)) {
      return false;
    }
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (address & mask) == (network & mask);
  }
  if (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
  if (!entry.empty() && entry.back() == '.') entry.pop_back();
  if (entry.empty() || entry.size() > host.size()) return false;
  // Equal lengths must be settled here, because the test below reads the character before the
  // matching tail and there would be none.
  if (entry.size() == host.size()) return entry == host;
  return host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
         host[host.size() - entry.size() - 1] == '.';
}

}  // namespace

int setting_index(const std::string& name) {
  for (int i = 0; i < kSettingCount; ++i) {
    if (name == kSettingNames[i]) return i;
  }
  return kSettingCount;
}

int first_given(const SettingTexts& texts, std::initializer_list<int> indexes) {
  for (int index : indexes) {
    if (!texts[index].empty()) return index;
  }
  // Dereferencing begin() needs a list with at least one index.
  return *indexes.begin();
}

std::string read_proxy(const std::string& text) {
  return text.empty() || text.find("://") != std::string::npos ? text : "http://" + text;
}

std::string proxy_fault(const std::string& proxy) {
  const ProxyParts parts = parts_of(proxy);
  const std::string scheme = lower(parts.scheme);
  bool known = false;
  for (const char* one :
       {"http://", "https://", "socks4://", "socks4a://", "socks5://", "socks5h://"}) {
    known = known || scheme == one;
  }
  if (!known) return "a proxy of http, https or socks is needed";
  const std::string& host = parts.host_and_port;
  const std::size_t bracket = host.rfind(']');
  // Searching from the bracket skips the colons inside an IPv6 address: in "[::1]:8080" the colon
  // found is the one at 5.
  const std::size_t colon = host.find(':', bracket == std::string::npos ? 0 : bracket);
  const std::string port = colon == std::string::npos ? "" : host.substr(colon + 1);
  // A missing port is fine, but a colon with nothing after it is not; five digits at most keep
  // atol within range.
  bool good_port = colon == std::string::npos || (!port.empty() && port.size() <= 5);
  for (char c : port) good_port = good_port && std::isdigit(static_cast<unsigned char>(c)) != 0;
  // 1 stands in where there is no port to read, so that the range check passes and the other
  // conditions decide.
  const long number = good_port && !port.empty() ? std::atol(port.c_str()) : 1;
  if (colon == 0 || host.empty() || !good_port || number < 1 || number > 65535) {
    return "a proxy as http://HOST:PORT is needed";
  }
  return "";
}

const std::string& Settings::proxy_for(const std::string& scheme) const {
  // Any scheme but "https" takes http_proxy. The reference returned points into this object and
  // lasts only as long as it does.
  const std::string& own = scheme == "https" ? https_proxy : http_proxy;
  return own.empty() ? all_proxy : own;
}

std::string Settings::proxy_named_for(const std::string& scheme) const {
  const std::string& own = scheme == "https" ? https_proxy : http_proxy;
  // This repeats the choice made in proxy_for and must change with it, or the name shown would
  // belong to another proxy than the address.
  const int from =
      !own.empty() ? (scheme == "https" ? https_proxy_setting() : kHttpProxy) : all_proxy_setting();
  const ProxyParts parts = parts_of(proxy_for(scheme));
  return parts.scheme + parts.host_and_port + " (" + kSettingNames[from] + ")";
}

bool Settings::bypasses_proxy(const std::string& host) const {
  std::string name = lower(host);
  // A no_proxy entry such as "::1" can match "[::1]" only once the brackets are gone.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::size_t start = 0;
  while (start < no_proxy.size()) {
    const std::size_t end = std::min(no_proxy.find_first_of(", \t", start), no_proxy.size());
    // Empty entries are skipped: in "a.com, b.com" the space after the comma ends an entry of no
    // length.
    if (end > start && covers(lower(no_proxy.substr(start, end - start)), name)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace sd
