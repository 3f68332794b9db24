#pragma once
// Name lookups and kept connections, for the transfer library that needs them.

#include <string>
#include <vector>

namespace sd {

// Name lookups.

enum class Lookup { kFound, kNotFound, kTimedOut, kAbandoned, kLeftToTheLibrary };

/// Looks the host name up, waiting at most `seconds`, and no longer once `abandoned` says the
/// download was given up; the lookup itself may go on unseen until the system ends it.
/// kFound with the numeric addresses (an IPv6 one in brackets). Where the transfer library does
/// its own bounded lookups (Windows), kLeftToTheLibrary.
Lookup look_up(const std::string& host, double seconds, bool (*abandoned)(),
               std::vector<std::string>* addresses);

// Kept connections, by their sockets.

/// True when a kept connection, idle between two transfers, has bytes waiting that no request
/// asked for, or has been closed by its peer: it must not carry another request.
bool connection_is_stale(int socket);

/// Closes a connection's socket; 0 when it was closed.
int close_connection(int socket);

}  // namespace sd
