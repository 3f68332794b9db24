/*
 * Turns each cause of a failed transfer into an Outcome: a status code for the program and a
 * reason line for the user. The functions keep no state and do not call each other, so a fetch can
 * return their result directly, at whatever point it fails. Several causes share one status, so
 * only the text tells them apart.
 */
#include "transfer/failures.h"

#include <cstdio>

#include "sd_contract.h"

namespace sd {

Outcome host_not_found(const std::string& host) {
  return {kNoConnection, "could not connect: no host named " + host + " was found"};
}

Outcome cannot_connect() {
  return {kNoConnection, "could not connect"};
}

Outcome proxy_unreachable(const std::string& proxy) {
  return {kNoConnection, "could not connect to the proxy " + proxy};
}

Outcome proxy_not_found(const std::string& proxy) {
  return {kNoConnection, "could not connect: the proxy " + proxy + " was not found"};
}

Outcome proxy_refused(const std::string& host, long status) {
  return {kNoConnection, "could not connect: the proxy refused to connect to " + host +
                             " (HTTP status " + std::to_string(status) + ")"};
}

Outcome timed_out() {
  return {kTimedOut, "timed out"};
}

// %g drops trailing zeros and keeps six significant digits: 30.0 reads "30 s", 2.5 reads "2.5 s".
// Even its longest form fits in the 80 bytes.
Outcome stalled(double seconds) {
  char text[80];
  std::snprintf(text, sizeof text, "timed out: nothing arrived for %g s", seconds);
  return {kTimedOut, text};
}

// Names the limit, not the resource's size: the WinHTTP fetch stops at the first read that passes
// the limit, when the full size may be unknown.
Outcome too_large(std::int64_t max_bytes) {
  return {kTooLarge, "too large: over " + std::to_string(max_bytes) + " bytes"};
}

Outcome headers_too_large() {
  return {kTransferFailed, "the server's headers are too large"};
}

Outcome not_http() {
  return {kTransferFailed, "the server's reply is not HTTP (no status line)"};
}

Outcome not_a_web_address() {
  return {kRefused, "refused address: not a web address"};
}

// An empty `why` leaves out the parentheses as well, so the sentence still reads whole.
Outcome untrusted_certificate(const std::string& why) {
  return {kTransferFailed, "transfer failed: the server's certificate is not trusted" +
                               (why.empty() ? std::string() : " (" + why + ")") +
                               "; for a site signed by a private authority, name the "
                               "authority's certificate in " +
                               kCaFileSetting};
}

// The advice differs because the WinHTTP form's settings_refused turns down a CA file or folder.
Outcome untrusted_in_the_system_store(const std::string& why) {
  return {kTransferFailed, "transfer failed: the server's certificate is not trusted" +
                               (why.empty() ? std::string() : " (" + why + ")") +
                               "; for a site signed by a private authority, add the authority's "
                               "certificate to Windows' trusted root certification authorities"};
}

Outcome no_reply_over_http() {
  return {kTransferFailed,
          "transfer failed: the server ended the connection without an answer (a server that "
          "speaks only https does so to an http:// address)"};
}

Outcome connection_broke() {
  return {kTransferFailed, "transfer failed: the connection broke while the reply came"};
}

Outcome closed_early() {
  return {kTransferFailed, "transfer incomplete: the connection closed early"};
}

Outcome too_many_redirects() {
  return {kTransferFailed, "too many redirects"};
}

// Shares kTransferFailed with real failures, so the status alone does not show an interruption.
Outcome given_up() {
  return {kTransferFailed, "interrupted"};
}

Outcome setting_refused() {
  return {kTransferFailed, "transfer failed: the transfer library refused a setting"};
}

Outcome library_failure(const std::string& words) {
  return {kTransferFailed, "transfer failed: " + words};
}

}  // namespace sd
