#pragma once
// The Referer of a request, as browsers make it by default (strict-origin-when-cross-origin), so
// that the page's address reaches no one it should not.

#include <string>

#include "common/web_address.h"

namespace sd {

/// The Referer for a request to `target` from the page `page` (none: nullptr):
/// nothing without a page, and nothing from an https page to an http address; the page's address
/// without its userinfo and fragment to the page's own origin; the page's origin alone
/// ("https://host:port/") to any other. Empty for no Referer.
std::string referer_for(const WebAddress* page, const WebAddress& target);

}  // namespace sd
