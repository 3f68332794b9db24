#pragma once
// WinHTTP, Windows' own HTTP client, for the transfers of fetch_winhttp.cpp (one at a time, for
// a download) and of look_ahead_winhttp.cpp (asynchronous, ahead of a pass): the library, its
// sessions, one hop's request and what its answer means.

#include <windows.h>
#include <winhttp.h>

#include <string>

#include "common/outcome.h"
#include "common/settings.h"
#include "common/web_address.h"
#include "transfer/fetch.h"

namespace sd {

// clang-format off
#define WINHTTP_FUNCTIONS(X)                                                                 \
  X(WinHttpAddRequestHeaders) X(WinHttpCloseHandle) X(WinHttpConnect) X(WinHttpOpen)         \
  X(WinHttpGetIEProxyConfigForCurrentUser) X(WinHttpGetProxyForUrl)                          \
  X(WinHttpOpenRequest) X(WinHttpQueryDataAvailable) X(WinHttpQueryHeaders) X(WinHttpQueryOption) \
  X(WinHttpReadData)                                                                         \
  X(WinHttpReceiveResponse) X(WinHttpSendRequest) X(WinHttpSetOption)                        \
  X(WinHttpSetStatusCallback) X(WinHttpSetTimeouts)
// clang-format on

/// The library's functions, all of them, or none (`loaded` false) when it cannot be had.
struct WinHttp {
#define DECLARE(name) decltype(&::name) name = nullptr;
  WINHTTP_FUNCTIONS(DECLARE)
#undef DECLARE
  bool loaded = false;
};

/// WinHTTP, loaded when the first transfer needs it (a run that hands its download to the keeper
/// never loads it, and starts as a small program does), from the system's folder alone.
const WinHttp& winhttp();

/// A session of the process's (asynchronous: its caller sets its status callback), with what every
/// transfer asks of it: decompression and HTTP/2 where the system's WinHTTP has them (Wine's has
/// neither, and goes on without), and the proxy that the user's browsers use: the one the current
/// user's Internet settings name, with their bypass list; otherwise the system's automatic choice
/// (Windows 8.1 and later: per-user and system settings, an auto-config script, detection);
/// otherwise WinHTTP's own setting, with the Internet settings' auto-config script asked per
/// request (open_hop). Null when WinHTTP is missing or refuses.
HINTERNET open_session(bool asynchronous);

/// The reason for a WinHTTP error, in the words the libcurl form gives the same failure.
Outcome from_error(DWORD error, const Settings& settings, const WebAddress& url);

/// One hop of a transfer: its request, on a connection handle of its own. Closing them (here,
/// or at the request's HANDLE_CLOSING for an asynchronous one) gives the hop up.
struct Hop {
  HINTERNET connection = nullptr;
  HINTERNET request = nullptr;
  Hop() = default;
  ~Hop();
  Hop(const Hop&) = delete;
  Hop& operator=(const Hop&) = delete;
};
void close_hop(Hop* hop);

/// Opens hop `hop` (0 the address itself, which alone carries the conditions) of the request to
/// `url`, with the download's limits and promises (no redirect followed by WinHTTP, the header
/// limits), its Referer and conditions; not yet sent. With `context` (asynchronous), the
/// request's callbacks get it, and a request that fails to take it is closed. 0 on success, else
/// the error.
DWORD open_hop(HINTERNET session, const WebAddress& url, int hop, const PreparedRequest& prepared,
               DWORD_PTR context, Hop* opened);

/// What the answer to a hop's request leads to.
struct Answer {
  enum Kind { kRedirect, kUnchanged, kBody, kFailed } kind = kFailed;
  WebAddress next;      // kRedirect: the next hop's address
  Outcome outcome;      // kFailed: why
  DWORD announced = 0;  // kBody: the body's length, 0 when unknown
};

/// Judges the answer whose headers have come for hop number `hop` (0 the address itself) to
/// `current`; a body's reply (final address, validators, charset) goes to `reply`.
Answer judge_answer(HINTERNET request, int hop, const WebAddress& current,
                    const PreparedRequest& prepared, Reply* reply);

/// True when the request's answer came over HTTP/2 (several requests on one connection).
bool over_http2(HINTERNET request);

}  // namespace sd
