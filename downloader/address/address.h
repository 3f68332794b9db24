#pragma once
// Addresses as pages write them, turned into the absolute address to fetch.

#include <string>

#include "address/url.h"
#include "common/outcome.h"

namespace sd {

/// Resolves `address` against the page it comes from, `page` (none for the page itself,
/// whose address the user typed: without a scheme it is taken as http), as browsers resolve
/// addresses (address/url.h). Surrounding blanks and quotation marks are dropped and bytes from
/// 0x80 up percent-encoded as they stand. Refused: an empty address, a reference within the page (a
/// fragment alone), and whatever is no http or https address.
Outcome resolve_address(const std::string& address, const WebAddress* page, WebAddress* url);

/// The same with the page and the result as text (an empty page: none).
Outcome resolve_address(const std::string& address, const std::string& page_url, std::string* url);

/// Resolves the Location of a redirect against the address `from` that answered with it. Refused,
/// naming the location, when it is no web address or of a scheme other than http and https.
Outcome resolve_location(const std::string& location, const WebAddress& from, WebAddress* url);

/// The same with the addresses as text.
Outcome resolve_location(const std::string& location, const std::string& from, std::string* url);

}  // namespace sd
