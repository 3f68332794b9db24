/*
 * Joins an address's parts into text, writing each separator only where its part is present.
 * Equality compares href, so a change there changes which addresses count as the same.
 */
#include "common/web_address.h"

namespace sd {

long WebAddress::effective_port() const {
  return port >= 0 ? port : scheme == "https" ? 443 : 80;
}

std::string WebAddress::origin() const {
  return scheme + "://" + host + (port >= 0 ? ":" + std::to_string(port) : "");
}

std::string WebAddress::target() const {
  return path + (has_query ? "?" + query : "");
}

std::string WebAddress::href() const {
  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  out += host;
  if (port >= 0) out += ":" + std::to_string(port);
  out += target();
  if (has_fragment) out += "#" + fragment;
  return out;
}

std::string picture_address(WebAddress url) {
  url.userinfo.clear();
  // The flag must go too, or href would still write a '#'.
  url.has_fragment = false;
  url.fragment.clear();
  return url.href();
}

}  // namespace sd
