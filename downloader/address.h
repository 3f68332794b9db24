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

/// Resolves `reference` against the absolute address `base` (none when empty) with the transfer
/// library's own parser, which the fetch file of each platform has. False when either is no web
/// address.
bool combine_address(const std::string& base, const std::string& reference, std::string* url);

}  // namespace sd
