#pragma once
// What a server's reply means for the download, alike whichever transfer library fetched it:
// which statuses hold the picture, which redirects are followed, and the reasons for the rest.

#include <cstdint>
#include <string>

#include "common/outcome.h"

namespace sd {

/// The most redirects followed for one download.
constexpr int kMaxRedirects = 10;

/// True for the statuses whose Location is followed.
bool is_redirect(long status);

/// What a final reply (not a redirect) means: only 200 and 203 hold the picture; 400 and above
/// are HTTP errors; anything else holds no picture.
Outcome judge_final_status(long status);

/// Whether a redirect with the Location `location` is followed at all: a reply without one holds
/// no picture. (Where it leads is for resolve_location, address/address.h.)
Outcome judge_redirect(long status, const std::string& location);

/// The charset parameter of a Content-Type value (`text/html; charset="gbk"` gives gbk), as the
/// label the crawler reads the page's names in; empty when there is none.
std::string charset_label(const std::string& content_type);

}  // namespace sd
