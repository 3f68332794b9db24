#pragma once
// Why a transfer failed, in the same words whichever transfer library found it (libcurl or
// WinHTTP): every reason line of a transfer is made here.

#include <cstdint>
#include <string>

#include "common/outcome.h"

namespace sd {

/// The proxy named (Settings::proxy_named_for) could not be connected to, or its host found.
Outcome proxy_unreachable(const std::string& proxy);
Outcome proxy_not_found(const std::string& proxy);

/// The name of the host was not found.
Outcome host_not_found(const std::string& host);
/// The host was found but took no connection.
Outcome cannot_connect();
/// The proxy answered the tunnel request to `host` with an HTTP `status`.
Outcome proxy_refused(const std::string& host, long status);
/// Connecting, a name lookup or the whole transfer took longer than its limit.
Outcome timed_out();
/// Nothing arrived for `seconds`.
Outcome stalled(double seconds);
/// The resource is larger than `max_bytes`.
Outcome too_large(std::int64_t max_bytes);
/// The reply's headers (or trailers) are longer than the downloader reads.
Outcome headers_too_large();
/// The reply has no HTTP status line.
Outcome not_http();
/// The address is no web address the transfer library takes.
Outcome not_a_web_address();
/// The server's certificate is not trusted; `why` is the TLS library's verdict, when it gives one.
Outcome untrusted_certificate(const std::string& why);
/// The same where the system's own certificate store decides (WinHTTP), with its advice.
Outcome untrusted_in_the_system_store(const std::string& why);
/// An http:// address whose server said nothing at all (as a server that speaks only https does).
Outcome no_reply_over_http();
/// The connection broke while the reply came.
Outcome connection_broke();
/// The body is shorter than the reply announced.
Outcome closed_early();
/// More redirects than are followed.
Outcome too_many_redirects();
/// The run that the download was for no longer waits for it.
Outcome given_up();
/// The transfer library refused a setting that carries one of the downloader's promises.
Outcome setting_refused();
/// Any other failure, in the transfer library's own words.
Outcome library_failure(const std::string& words);

}  // namespace sd
