#pragma once
// Addresses as a browser's address bar shows them, for the lines a user reads: the request
// always names them as they are sent.

#include <string>

#include "common/web_address.h"

namespace sd {

/// The host as shown: a domain's "xn--" labels in Unicode, when none of its characters hides
/// itself; as it is otherwise.
std::string shown_host(const std::string& host);

/// `url` as shown: without its user name and password, the host as shown_host shows it, and the
/// path, query and fragment with each run of percent-encoded bytes that make printable UTF-8 text
/// decoded (an encoded ASCII byte, a control, a format character or bytes that are no UTF-8 stay
/// encoded). In the terminal's text.
std::string shown_address(const WebAddress& url);

/// The length of the character at byte `i` of text in the terminal's bytes: the ANSI code page's
/// characters of two bytes on Windows, UTF-8 on Linux (a byte and the continuation bytes after
/// it).
std::size_t character_length(const std::string& text, std::size_t i);

/// An address of more than kShortenedOver bytes as a line shows it: its first 120 and last 40
/// characters, with "... (N bytes) ..." between them (a data: address holds kilobytes); shorter
/// ones as they are.
constexpr std::size_t kShortenedOver = 300;
std::string shortened(const std::string& address);

}  // namespace sd
