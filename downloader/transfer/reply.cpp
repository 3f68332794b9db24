/*
 * Turns the parts of a reply that decide a download's fate, its status, Location and Content-Type,
 * into outcomes and a label. The functions keep no state, so they can be called in any order.
 */
#include "transfer/reply.h"

#include <cctype>
#include <cstdio>

namespace sd {

// For `text/html; Charset="gbk" ; x=1` the name is lowered to charset, the value loses its
// trailing blank and then its quotes, and gbk comes back.
std::string charset_label(const std::string& content_type) {
  // The parameters after the type, each "name=value" and ended by ';'.
  for (std::size_t pos = content_type.find(';'); pos != std::string::npos;
       pos = content_type.find(';', pos)) {
    ++pos;
    while (pos < content_type.size() && (content_type[pos] == ' ' || content_type[pos] == '\t')) {
      ++pos;
    }
    const std::size_t equals = content_type.find('=', pos);
    if (equals == std::string::npos) break;
    std::string name = content_type.substr(pos, equals - pos);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t end = content_type.find(';', equals);
    if (end == std::string::npos) end = content_type.size();
    std::string value = content_type.substr(equals + 1, end - equals - 1);
    const std::size_t last = value.find_last_not_of(" \t");
    value.erase(last == std::string::npos ? 0 : last + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // `pos` still stands at this parameter's name, so the loop's next search finds the ';' that
    // ends it.
    if (name != "charset") continue;
    // A label is a short token: nothing else goes back to the crawler.
    if (value.size() > 64) return "";
    for (unsigned char c : value) {
      // One blank, control byte or byte above 0x7E refuses the whole label; nothing is cut out of
      // it.
      if (c <= 0x20 || c >= 0x7F) return "";
    }
    return value;
  }
  return "";
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Success alone is not enough: 204 and 206 end as kNoPicture, 404 as kHttpError.
Outcome judge_final_status(long status) {
  if (status == 200 || status == 203) return {};
  if (status >= 400) return {kHttpError, "HTTP status " + std::to_string(status)};
  return {kNoPicture, "no picture in the reply: HTTP status " + std::to_string(status)};
}

Outcome judge_redirect(long status, const std::string& location) {
  if (location.empty()) {
    return {kNoPicture, "no picture in the reply: HTTP status " + std::to_string(status) +
                            " without a Location"};
  }
  return {};
}

}  // namespace sd
