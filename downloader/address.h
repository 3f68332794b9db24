#pragma once
// Addresses as pages write them, turned into the absolute address to fetch.

#include <string>

#include "outcome.h"

namespace sd {

/// Resolves `address` against the page it comes from, `page_url` (empty for the page itself,
/// whose address the user typed: without a scheme it is taken as http). Surrounding blanks and
/// quotation marks are dropped, tabs and line ends removed, and blanks, controls and bytes 0x80 to
/// 0xFF percent-encoded, as a browser does. Only http and https addresses are accepted.
Outcome resolve_address(const std::string& address, const std::string& page_url, std::string* url);

}  // namespace sd
