#include "address/referer.h"

namespace sd {

std::string referer_for(const WebAddress* page, const WebAddress& target) {
  if (page == nullptr) return "";
  if (page->scheme == "https" && target.scheme == "http") return "";
  // The parser has lower-cased the host and dropped a default port: origins compare as text.
  if (page->origin() == target.origin()) return page->origin() + page->target();
  return page->origin() + "/";
}

}  // namespace sd
