#pragma once
// What the libcurl form alone needs of the system, declared for Linux only (platform_posix.cpp):
// name lookups that run beside the transfers, the sockets of kept connections, and the unnamed
// files that hold the bodies fetched ahead. WinHTTP does all of it itself.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace sd {

// Unnamed files.

/// A new file without a name in `folder`, open for reading and writing in binary, readable by
/// this user alone: its bytes go when it is closed, however the program ends. nullptr when it
/// cannot be made.
FILE* unnamed_file(const std::string& folder);

/// Empties an unnamed file, to be written again from its start; false when it cannot be.
bool empty_file(FILE* file);

// Name lookups.

enum class Lookup { kFound, kNotFound, kUnderWay, kLeftToTheLibrary };

/// A lookup of one host name, under way beside the transfers: the system's lookup cannot be
/// bounded or stopped, so it runs in a thread of its own, which may outlive whoever asked.
struct PendingLookup;

/// Starts looking `host` up; `answered` is called, from the lookup's own thread, once it has an
/// answer (to wake whoever waits).
std::shared_ptr<PendingLookup> start_look_up(const std::string& host, void (*answered)());

/// What the lookup has found so far: kUnderWay until it has an answer, then kFound with the
/// numeric addresses (an IPv6 one in brackets) or kNotFound; kLeftToTheLibrary for none.
Lookup look_up_answer(const PendingLookup* lookup, std::vector<std::string>* addresses);

// Kept connections, by their sockets.

/// A socket for a connection to `address` (of `length` bytes), as socket(2) makes one. One that
/// leaves this machine gets a receive buffer large enough for a fast, long link (4 MiB, where the
/// kernel allows a buffer that large; the kernel's own tuning otherwise), so that the window it
/// advertises does not cap what a round trip brings; one to a loopback address keeps the kernel's
/// default, which costs no memory. -1 on failure.
int open_connection_socket(int family, int type, int protocol, const void* address,
                           unsigned length);

/// Starts connecting `socket` (non-blocking from now on) to `address`; false when it cannot be.
bool begin_connect(int socket, const void* address, unsigned length);

/// The bytes of the socket address that the connection on `socket` goes to; empty when none.
std::string peer_address(int socket);

/// Begins a connection to the socket address whose bytes `address` holds, on a socket as
/// open_connection_socket() makes one; its socket, or -1.
int begin_connect_to(const std::string& address);

/// True once the connection begun on `socket` has been made.
bool connect_completed(int socket);

/// True when a kept connection, idle between two transfers, has bytes waiting that no request
/// asked for, or has been closed by its peer: it must not carry another request.
bool connection_is_stale(int socket);

/// Closes a connection's socket; 0 when it was closed.
int close_connection(int socket);

/// The local and the remote port of the connection on `socket`, which together tell it apart
/// from every other connection open; false when it has none.
bool connection_ports(int socket, int* local, int* remote);

/// Ends the connection on `socket` both ways, leaving the socket to its owner to close: a
/// transfer library that tries it again finds it dead and opens another.
void end_connection(int socket);

}  // namespace sd
