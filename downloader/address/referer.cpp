#include "address/referer.h"

#include <cctype>

namespace sd {

namespace {

// The parts of an absolute web address that the Referer is made of.
struct Parts {
  std::string scheme;     // lower case
  std::string host_port;  // lower case, without a default port
  std::string rest;       // path and query, without the fragment
};

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool split(const std::string& url, Parts* parts) {
  const std::size_t colon = url.find("://");
  if (colon == std::string::npos) return false;
  parts->scheme = lower(url.substr(0, colon));
  if (parts->scheme != "http" && parts->scheme != "https") return false;
  const std::size_t start = colon + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  std::string authority = url.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);  // the userinfo
  const std::string default_port = parts->scheme == "http" ? ":80" : ":443";
  if (authority.size() > default_port.size() &&
      authority.compare(authority.size() - default_port.size(), std::string::npos, default_port) ==
          0) {
    authority.resize(authority.size() - default_port.size());
  }
  if (authority.empty()) return false;
  parts->host_port = lower(authority);
  std::string rest = url.substr(end);
  rest = rest.substr(0, rest.find('#'));
  parts->rest = rest.empty() || rest[0] != '/' ? "/" + rest : rest;
  return true;
}

}  // namespace

std::string referer_for(const std::string& page_url, const std::string& target) {
  Parts page, to;
  if (!split(page_url, &page) || !split(target, &to)) return "";
  if (page.scheme == "https" && to.scheme == "http") return "";
  const std::string origin = page.scheme + "://" + page.host_port + "/";
  if (page.scheme == to.scheme && page.host_port == to.host_port) {
    return origin + page.rest.substr(1);
  }
  return origin;
}

}  // namespace sd
