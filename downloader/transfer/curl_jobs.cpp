// Transfers on libcurl (transfer/curl_jobs.h): each job an easy handle, all of them in one multi
// handle.

#include "transfer/curl_jobs.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "address/address.h"
#include "address/referer.h"
#include "address/shown.h"
#include "platform/files.h"
#include "platform/posix_only.h"
#include "sd_contract.h"
#include "transfer/failures.h"
#include "transfer/look_ahead.h"
#include "transfer/reply.h"

namespace sd {

namespace {

constexpr char kUserAgent[] = "sd.exe/1.0 (picture crawler; libcurl)";
// The header and trailer bytes of one reply that are read at the most.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

using Clock = std::chrono::steady_clock;

struct Transfer {
  CURL* curl;
  OutputFile* output;  // the body's destination, or
  FILE* spool;         // when there is none, an unnamed file
  const Settings* settings;
  Progress* progress;  // null while nobody waits for the transfer
  bool (*abandoned_check)();
  MayHold may_hold;  // a fetch ahead's, until a run claims it
  std::int64_t received = 0;
  // A fetch ahead whose body would pass what the window has left is paused (its connection, or
  // over HTTP/2 its stream, then waits) until its run claims it or the window has room.
  bool held_back = false;  // its announced length did not fit: its first bytes wait
  bool paused = false;
  std::size_t header_bytes = 0;  // of the reply being read
  bool headers_ended = false;
  bool headers_too_large = false;
  bool too_large = false;
  bool write_failed = false;
  bool body_wanted = false;   // the reply's status holds the picture; known when its headers end
  bool body_refused = false;  // the body of a reply that stores nothing is not read
  // The stall watch: when the amount received last changed.
  curl_off_t last_amount = -1;
  Clock::time_point last_change = Clock::now();
  bool stalled = false;
  bool abandoned = false;  // the sd.exe run that handed the download over no longer waits
  bool given_up = false;   // the keeper gave the transfer up (a look-ahead nobody will claim)
  const std::string* address = nullptr;   // of the hop under way
  char error_text[CURL_ERROR_SIZE] = "";  // the transfer library's own words for a failure
};

// The names looked up, shared by the keeper's downloads: an answer found is kept for a minute, as
// libcurl's own cache keeps them; a name not found is remembered until the plan changes, so that a
// pass asks a name server that does not answer only once; a lookup under way is shared by every
// job that waits for it.
struct Names {
  struct Found {
    std::vector<std::string> addresses;
    Clock::time_point time;
  };
  std::map<std::string, Found> found;
  std::set<std::string> not_found;
  std::map<std::string, std::shared_ptr<PendingLookup>> under_way;
};
Names g_names;

// The multi handle of every job, and what its jobs share besides its connections: TLS sessions.
CURLM* g_multi = nullptr;
constexpr long kConnectionsPerHost = kAheadPerHost + 1;
// The connections kept open, in use and idle, as many as a browser keeps (256): twice what the
// fetches on the wire and a run can use at once. libcurl's own bound is four for each transfer
// under way, which closed a page's idle connections as its pictures went one at a time.
constexpr long kConnectionsKept = 2 * kOnTheWire;
CURLSH* g_share = nullptr;

CURLM* multi() {
  if (g_share == nullptr) {
    g_share = curl_share_init();
    curl_share_setopt(g_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  if (g_multi == nullptr) {
    g_multi = curl_multi_init();
    // As browsers do: at most six connections to a host; over HTTP/2, streams on one connection.
    curl_multi_setopt(g_multi, CURLMOPT_MAX_HOST_CONNECTIONS, kConnectionsPerHost);
    curl_multi_setopt(g_multi, CURLMOPT_MAXCONNECTS, kConnectionsKept);
    curl_multi_setopt(g_multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    // As many streams as fetches ahead go on the wire; the server's own bound, where lower, holds.
    curl_multi_setopt(g_multi, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(kOnTheWire));
  }
  return g_multi;
}

// Called from a lookup's own thread once it has its answer: the jobs' wait ends.
void wake_the_jobs() {
  curl_multi_wakeup(g_multi);
}

// What is known of `name` now: kFound with its addresses, kNotFound, kUnderWay (its lookup has
// started, or goes on), or kLeftToTheLibrary.
Lookup known_addresses(const std::string& name, std::vector<std::string>* addresses) {
  const auto found = g_names.found.find(name);
  if (found != g_names.found.end() && Clock::now() - found->second.time < std::chrono::minutes(1)) {
    *addresses = found->second.addresses;
    return Lookup::kFound;
  }
  if (g_names.not_found.count(name) > 0) return Lookup::kNotFound;
  std::shared_ptr<PendingLookup> pending = g_names.under_way[name];
  if (pending == nullptr) {
    multi();  // to be woken
    pending = g_names.under_way[name] = start_look_up(name, wake_the_jobs);
    if (pending == nullptr) {
      g_names.under_way.erase(name);
      return Lookup::kLeftToTheLibrary;
    }
  }
  const Lookup answer = look_up_answer(pending.get(), addresses);
  if (answer == Lookup::kFound) g_names.found[name] = {*addresses, Clock::now()};
  if (answer == Lookup::kNotFound) g_names.not_found.insert(name);
  if (answer != Lookup::kUnderWay) g_names.under_way.erase(name);
  return answer;
}

// Where the address's host is, for libcurl, in `resolved` ("+HOST:PORT:ADDRESSES"): its name is
// looked up here, beside the transfers, so that the lookup is bounded by the connect timeout and
// the whole time and given up with the download (libcurl 7.88, once its resolver has started,
// waits for it whatever the limits and the progress callback say). A host that is an address
// needs no lookup, and through a proxy the proxy looks the host up. False while the lookup is
// under way; otherwise `failure` says whether the host was found.
bool resolve_host(const WebAddress& url, const Settings& settings, Outcome* failure,
                  struct curl_slist** resolved) {
  *failure = {};
  const std::string& name = url.host;
  const bool address =
      name.empty() || name[0] == '[' || name.find_first_not_of("0123456789.") == std::string::npos;
  if (address || !settings.proxy_for(url.scheme).empty()) return true;
  std::vector<std::string> addresses;
  switch (known_addresses(name, &addresses)) {
    case Lookup::kFound:
      break;
    case Lookup::kNotFound:
      *failure = host_not_found(shown_host(name));
      return true;
    case Lookup::kUnderWay:
      return false;
    case Lookup::kLeftToTheLibrary:
      return true;
  }
  std::string entry = "+" + name + ":" + std::to_string(url.effective_port()) + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) entry += (i > 0 ? "," : "") + addresses[i];
  *resolved = curl_slist_append(nullptr, entry.c_str());
  return true;
}

long response_status(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// A header's value in the reply just read, when it is printable ASCII and short.
std::string short_header(CURL* curl, const char* name) {
  struct curl_header* header = nullptr;
  if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return "";
  std::string value = header->value;
  const std::size_t end = value.find_last_not_of(" \t\r\n");
  value.erase(end == std::string::npos ? 0 : end + 1);
  return storable(value);
}

// The charset label of the reply just read (its Content-Type's).
std::string reply_charset(CURL* curl) {
  return charset_label(short_header(curl, "Content-Type"));
}

// Asks the look-ahead whether a fetch ahead may hold `bytes` of its body in all.
bool may_hold(Transfer& transfer, std::int64_t bytes) {
  return transfer.may_hold == nullptr || transfer.may_hold(bytes);
}

size_t on_header(char* data, size_t size, size_t count, void* context) {
  Transfer& transfer = *static_cast<Transfer*>(context);
  const size_t bytes = size * count;
  transfer.header_bytes += bytes;
  if (transfer.header_bytes > kMaxHeaderBytes) {
    transfer.headers_too_large = true;
    return 0;
  }
  // An informational reply (1xx) is followed by the real one, with headers of its own.
  if (bytes <= 2 && (bytes == 0 || data[0] == '\r' || data[0] == '\n')) {
    const long status = response_status(transfer.curl);
    transfer.headers_ended = status >= 200;
    transfer.body_wanted = judge_final_status(status).ok();
    if (status < 200) transfer.header_bytes = 0;
    if (transfer.body_wanted && transfer.output != nullptr && transfer.address != nullptr) {
      transfer.output->start_copy(*transfer.address, reply_charset(transfer.curl));
    }
    // A fetch ahead whose picture would not fit in what the window has left is its run's.
    curl_off_t announced = -1;
    curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    transfer.held_back = transfer.body_wanted && !may_hold(transfer, announced);
  }
  return bytes;
}

size_t on_body(char* data, size_t size, size_t count, void* context) {
  Transfer& transfer = *static_cast<Transfer*>(context);
  const size_t bytes = size * count;
  if (!transfer.body_wanted) {
    transfer.body_refused = true;
    return 0;
  }
  const std::int64_t received = transfer.received + static_cast<std::int64_t>(bytes);
  if (transfer.may_hold != nullptr && (transfer.held_back || !may_hold(transfer, received))) {
    transfer.paused = true;
    return CURL_WRITEFUNC_PAUSE;  // the same bytes come again once it goes on
  }
  transfer.received = received;
  if (transfer.received > transfer.settings->max_bytes) {
    transfer.too_large = true;
    return 0;
  }
  const bool written = transfer.output != nullptr
                           ? transfer.output->write(data, bytes)
                           : std::fwrite(data, 1, bytes, transfer.spool) == bytes;
  if (!written) {
    transfer.write_failed = true;
    return 0;
  }
  return bytes;
}

// Called at least once a second while the transfer runs, whether or not anything arrives.
int on_progress(void* context, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  Transfer& transfer = *static_cast<Transfer*>(context);
  if (transfer.given_up || transfer.abandoned_check()) {
    transfer.abandoned = true;
    return 1;
  }
  if (transfer.progress != nullptr) transfer.progress->update(total, now);
  const Clock::time_point time = Clock::now();
  if (now != transfer.last_amount || transfer.paused) {  // paused, it waits for no server
    transfer.last_amount = now;
    transfer.last_change = time;
  } else if (time - transfer.last_change >
             std::chrono::duration<double>(transfer.settings->stall_timeout)) {
    transfer.stalled = true;
    return 1;
  }
  return 0;
}

Outcome classify(CURLcode code, const Transfer& transfer, const Settings& settings,
                 const WebAddress& url) {
  if (transfer.headers_too_large) return headers_too_large();
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return too_large(settings.max_bytes);
  }
  if (transfer.write_failed) {
    if (transfer.output != nullptr) return transfer.output->write_failure();
    return {kWriteFailed, "the body could not be held"};
  }
  if (transfer.stalled) return stalled(settings.stall_timeout);
  if (transfer.abandoned) return given_up();
  long proxy_status = 0;
  curl_easy_getinfo(transfer.curl, CURLINFO_HTTP_CONNECTCODE, &proxy_status);
  if (proxy_status >= 300) return proxy_refused(url.host, proxy_status);
  switch (code) {
    case CURLE_OK:
      return {};
    case CURLE_OUT_OF_MEMORY:
      // What libcurl says of a header line too long to hold.
      if (!transfer.headers_ended) return headers_too_large();
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:  // only http and https ever reach libcurl: an HTTP/0.9 reply
    case CURLE_WEIRD_SERVER_REPLY:
      return not_http();
    case CURLE_URL_MALFORMAT:
      return not_a_web_address();
    case CURLE_COULDNT_RESOLVE_HOST:
      return host_not_found(shown_host(url.host));
    case CURLE_COULDNT_RESOLVE_PROXY:
      return proxy_not_found(settings.proxy_named_for(url.scheme));
    case CURLE_COULDNT_CONNECT:
      // Through a proxy, it is the proxy that was not there, not the site.
      if (!settings.proxy_for(url.scheme).empty() && !settings.bypasses_proxy(url.host)) {
        return proxy_unreachable(settings.proxy_named_for(url.scheme));
      }
      return cannot_connect();
    case CURLE_OPERATION_TIMEDOUT:
      return timed_out();
    case CURLE_PEER_FAILED_VERIFICATION:
      // The TLS library's own verification result: expired, another host's, an unknown authority.
      return untrusted_certificate(transfer.error_text);
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
      if (transfer.header_bytes == 0 && url.scheme == "http") return no_reply_over_http();
      return connection_broke();
    case CURLE_PARTIAL_FILE:
      return closed_early();
    default:
      break;
  }
  return library_failure(curl_easy_strerror(code));
}

// What a redirect leads to, or why it is not followed.
Outcome redirect_target(CURL* curl, long status, const WebAddress& current, WebAddress* next) {
  struct curl_header* header = nullptr;
  std::string location;
  if (curl_easy_header(curl, "Location", 0, CURLH_HEADER, -1, &header) == CURLHE_OK) {
    location = header->value;
  }
  // libcurl leaves the line end of an empty value in it.
  const std::size_t end = location.find_last_not_of(" \t\r\n");
  location.erase(end == std::string::npos ? 0 : end + 1);
  const Outcome outcome = judge_redirect(status, location);
  if (!outcome.ok()) return outcome;
  return resolve_location(location, current, next);
}

// libcurl leaves an empty query ("?" and nothing after it) out of the request, which a server may
// tell apart from no query: the request then names the path and the "?" itself. Not for a plain
// http request through a proxy, which names the whole address (libcurl writes that one).
std::string empty_query_target(const WebAddress& url, const Settings& settings) {
  if (!url.has_query || !url.query.empty()) return "";
  if (url.scheme == "http" && !settings.proxy_for(url.scheme).empty()) return "";
  return url.target();
}

// The connections libcurl holds open, by socket, with the transfers that use each. A server may
// write more than its reply (a second reply, a body after 204 or 304, a body longer than its
// Content-Length). What comes with the reply libcurl drops, with the connection; but bytes that
// come after libcurl has read the reply stay on the connection, and libcurl 7.88 keeps it and
// reuses it all the same, reading them as the reply to the next request. Such a connection is
// never used again.
//
// A socket's number is reused as soon as it is closed, often by the next connection libcurl
// opens, before the transfer that used the closed one has been told it is done: each connection
// has a serial of its own, and a transfer lets go of the one it used only while that one is still
// open (else it would count another's transfer off and leave it to be ended as idle).
//
// A connection on which a transfer failed because of the connection (a stream refused, a GOAWAY,
// a reset) is going away: no new request goes out on it, and it is ended once it carries none.
struct Connection {
  std::uint64_t serial = 0;
  bool connecting = true;   // not yet carrying a request (a TLS handshake is readable too)
  bool going_away = false;  // no new request is sent on it
  bool http2 = false;       // its TLS handshake chose HTTP/2
  std::string host;         // the host key of the hop that opened it
  int users = 0;            // the transfers whose requests it carries
};

// A connection made ahead of its first transfer (TCP alone: TLS is libcurl's), by the address it
// goes to.
struct MadeAhead {
  std::string address;  // the socket address's bytes
  curl_socket_t socket;
  Clock::time_point made;
};
// How long one waits for its transfer at the most: as long as libcurl keeps an idle connection.
constexpr std::chrono::seconds kMadeAheadKept{118};

// The keeper's connections: those open, by socket; the serials given; those made ahead and not
// yet taken; the sockets handed to libcurl from those, not yet told to it as connected; the
// hosts found to speak HTTP/2, not yet told to the look-ahead; and the host of the page to come,
// which gets a spare connection as the page's request goes out.
struct Connections {
  std::map<curl_socket_t, Connection> open;
  std::uint64_t made = 0;
  std::vector<MadeAhead> ahead;
  std::set<curl_socket_t> handed;
  std::vector<std::string> found_speaking_http2;
  std::string spare_for;
};
Connections g_connections;

// The connection a hop's request went out on.
struct Used {
  curl_socket_t socket = CURL_SOCKET_BAD;
  std::uint64_t serial = 0;
  bool kept_back = false;  // its request was kept from a connection going away, and never sent
};

// The connection that `used` names, while it is open; null once it has closed.
Connection* open_connection(const Used& used) {
  const auto connection = g_connections.open.find(used.socket);
  if (connection == g_connections.open.end() || connection->second.serial != used.serial)
    return nullptr;
  return &connection->second;
}

}  // namespace

struct JobState {
  CURL* curl = nullptr;
  Transfer transfer;
  WebAddress current;
  int hop = 0;
  struct curl_slist* conditional = nullptr;
  struct curl_slist* resolved = nullptr;
  bool started = false, on_the_wire = false, done = false;
  bool ahead = false;            // a fetch ahead, into a spool
  bool connection_only = false;  // it makes its connection, and no request
  bool asked_again = false;      // its request has been made again after its connection failed
  // What libcurl said as it looked for a connection for the hop: that one it may multiplex on
  // carried this many streams, all it may open there (0: it said nothing so).
  int streams_full_at = 0;
  // A fetch ahead not yet claimed, kept from opening a second connection to a host that
  // multiplexes on one (it makes no request): the streams that one carried. 0 otherwise.
  int no_stream_beside = 0;
  Clock::time_point began = Clock::now();
  Clock::time_point lookup_deadline;  // of the hop's lookup, while it is under way
  Used socket;                        // the connection the hop's request went out on
  std::string host_key;               // of its first hop
  // What libcurl reads while the hop runs: it keeps pointers to them.
  std::string href, target, referer, proxy;
  // The fetches ahead of its host started just before and just after it, while on the wire: over
  // HTTP/2 each one's stream follows the one before.
  JobState* after = nullptr;
  JobState* next = nullptr;
};

namespace {

int on_socket_opened(void* state, curl_socket_t socket, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  Connection& opened = g_connections.open[socket] = {};
  opened.serial = ++g_connections.made;
  const JobState& s = *static_cast<const JobState*>(state);
  opened.host = host_key(s.current, *s.transfer.settings);
  return g_connections.handed.erase(socket) > 0 ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
}

// The transfer that used `*used` is done with it.
void let_go(Used* used) {
  Connection* connection = open_connection(*used);
  if (connection != nullptr && connection->users > 0) --connection->users;
  *used = {};
}

// A request is about to go out, on a connection made or kept: which one it is, by its ports.
// False when that connection is going away: the request is kept back.
bool note_connection_used(Used* used, int remote_port, int local_port) {
  let_go(used);  // a request sent again, after the connection it first went out on died
  for (auto& [socket, connection] : g_connections.open) {
    int local = -1, remote = -1;
    if (!connection_ports(socket, &local, &remote)) continue;
    if (local != local_port || remote != remote_port) continue;
    if (connection.going_away) {
      used->kept_back = true;
      return false;
    }
    connection.connecting = false;
    ++connection.users;
    *used = {socket, connection.serial};
    break;
  }
  return true;
}

// By host: the fetch ahead started last, while it is on the wire (or waits for its host).
std::map<std::string, JobState*> g_last_ahead;

void follow_the_last_ahead(JobState* s) {
  JobState*& last = g_last_ahead[s->host_key];
  if (last != nullptr) {
    s->after = last;
    last->next = s;
  }
  last = s;
}

void depend_on_nothing(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_STREAM_DEPENDS, static_cast<CURL*>(nullptr));  // nor exclusively
}

// Over HTTP/2 a stream may depend only on one of its own connection: the request follows the
// nearest one before it there, or nothing (a request made again on a fresh connection, or one that
// went out first). libcurl reads the dependency as it sends the request, right after this.
void follow_on_connection(JobState* s) {
  JobState* after = s->after;
  while (after != nullptr &&
         (open_connection(after->socket) == nullptr || after->socket.serial != s->socket.serial)) {
    after = after->after;
  }
  if (after != nullptr) {
    curl_easy_setopt(s->curl, CURLOPT_STREAM_DEPENDS_E, after->curl);
  } else {
    depend_on_nothing(s->curl);
  }
}

// Whether the TLS handshake of the connection that the transfer's request goes out on chose
// HTTP/2 (by ALPN).
bool handshake_chose_http2(CURL* curl) {
  struct curl_tlssessioninfo* tls = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_TLS_SSL_PTR, &tls) != CURLE_OK || tls == nullptr) {
    return false;
  }
  if (tls->backend != CURLSSLBACKEND_OPENSSL || tls->internals == nullptr) return false;
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(tls->internals), &protocol, &length);
  return length == 2 && std::memcmp(protocol, "h2", 2) == 0;
}

// A host is known to speak HTTP/2 as the first request goes out on a connection to it whose
// handshake chose it (a redirect's too), a round trip before a reply could say so.
void learn_protocol(JobState* s) {
  Connection* connection = open_connection(s->socket);
  if (connection == nullptr || connection->http2 || !handshake_chose_http2(s->curl)) return;
  connection->http2 = true;
  g_connections.found_speaking_http2.push_back(connection->host);
}

// How many connections that hops to `host_key` opened are open (made, or being made), and not
// going away; with `over_http2`, those of them that carry requests over HTTP/2.
int connections_to(const std::string& host_key, bool over_http2 = false) {
  int open = 0;
  for (const auto& [socket, connection] : g_connections.open) {
    open +=
        connection.host == host_key && !connection.going_away && (connection.http2 || !over_http2);
  }
  return open;
}

// How many connections made ahead to the socket address whose bytes `address` holds are not yet
// taken.
int made_ahead_to(const std::string& address) {
  return static_cast<int>(
      std::count_if(g_connections.ahead.begin(), g_connections.ahead.end(),
                    [&address](const MadeAhead& made) { return made.address == address; }));
}

// The page's request goes out: over HTTP/1.1, on its host's one connection, a spare connection
// is begun beside it (TCP; TLS is libcurl's), for the first of the page's pictures that needs a
// connection of its own, so that its set-up overlaps the page's reply. One made while the user
// answered, and not yet taken, is that spare already. Over HTTP/2 the one connection carries
// the pictures: one made ahead and not taken goes.
void make_spare_beside(const JobState& s) {
  if (g_connections.spare_for.empty()) return;
  const Connection* connection = open_connection(s.socket);
  if (connection == nullptr || connection->host != g_connections.spare_for) return;
  g_connections.spare_for.clear();
  const std::string address = peer_address(s.socket.socket);
  if (address.empty()) return;
  if (connection->http2) return close_connections_made_ahead(address);
  if (connections_to(connection->host) > 1 || made_ahead_to(address) > 0) return;
  const int fd = begin_connect_to(address);
  if (fd >= 0) g_connections.ahead.push_back({address, fd, Clock::now()});
}

int on_request_ready(void* context, char*, char*, int remote_port, int local_port) {
  JobState* s = static_cast<JobState*>(context);
  // A job that makes its connection alone never makes a request.
  if (s->connection_only || !note_connection_used(&s->socket, remote_port, local_port)) {
    return CURL_PREREQFUNC_ABORT;
  }
  s->streams_full_at = 0;  // libcurl found it a connection
  learn_protocol(s);
  make_spare_beside(*s);
  follow_on_connection(s);
  return CURL_PREREQFUNC_OK;
}

// The job has ended: it leaves its host's chain, and libcurl is told that the stream of the one
// after it depends on nothing (libcurl would move it onto this one's parent, whose stream may be
// of another connection; a server moves it so itself).
void stop_following(JobState* s) {
  if (s->next != nullptr) {
    s->next->after = s->after;
    if (s->next->curl != nullptr) depend_on_nothing(s->next->curl);
  }
  if (s->after != nullptr) s->after->next = s->next;
  if (s->next == nullptr) {
    if (s->after != nullptr) {
      g_last_ahead[s->host_key] = s->after;
    } else {
      g_last_ahead.erase(s->host_key);
    }
  }
  s->after = s->next = nullptr;
  if (s->curl != nullptr) depend_on_nothing(s->curl);
}

// libcurl's words as a fetch ahead looks for a connection: the one sign it gives that a
// connection it could multiplex on carries all the streams the server allows (or all it may open
// itself), and is passed over for that reason, not because it went away. Its number is the
// streams that connection carries.
int on_libcurl_text(CURL*, curl_infotype type, char* text, size_t size, void* state) {
  static constexpr char kFull[] = "MAX_CONCURRENT_STREAMS reached, skip (";
  if (type != CURLINFO_TEXT) return 0;
  const std::string_view said(text, size);
  const std::size_t at = said.find(kFull);
  if (at == std::string_view::npos) return 0;
  const std::string count(said.substr(at + sizeof kFull - 1, 12));
  static_cast<JobState*>(state)->streams_full_at = std::max(std::atoi(count.c_str()), 1);
  return 0;
}

// A connection to `address` made ahead, once made, is the transfer's; a job that makes only its
// connection begins one to the first address it would try, and no more (libcurl then finds it
// could not connect: the job is done). A fetch ahead that no run has claimed makes no second
// connection to a host that multiplexes on one that libcurl found full (it is done, and planned
// again): one connection to an HTTP/2 host, as browsers keep, whatever bound its server sets on
// the streams. One that went away (GOAWAY) gets a new one beside it as it drains.
curl_socket_t on_socket_wanted(void* state, curlsocktype, curl_sockaddr* address) {
  const std::string to(reinterpret_cast<const char*>(&address->addr), address->addrlen);
  JobState& s = *static_cast<JobState*>(state);
  const std::string host = host_key(s.current, *s.transfer.settings);
  const bool unclaimed = s.ahead && s.transfer.may_hold != nullptr;
  const int full_at = std::exchange(s.streams_full_at, 0);
  if (unclaimed && !s.asked_again && full_at > 0 && connections_to(host, true) > 0) {
    s.no_stream_beside = full_at;
    return CURL_SOCKET_BAD;
  }
  if (s.connection_only) {
    if (!g_connections.ahead.empty()) return CURL_SOCKET_BAD;
    const int fd = open_connection_socket(address->family, address->socktype, address->protocol,
                                          &address->addr, address->addrlen);
    if (fd < 0) return CURL_SOCKET_BAD;
    if (begin_connect(fd, &address->addr, address->addrlen)) {
      g_connections.ahead.push_back({to, fd, Clock::now()});
    } else {
      close_connection(fd);
    }
    return CURL_SOCKET_BAD;
  }
  for (auto made = g_connections.ahead.begin(); made != g_connections.ahead.end(); ++made) {
    if (made->address != to || !connect_completed(made->socket)) continue;
    const curl_socket_t fd = made->socket;
    const bool kept_too_long = Clock::now() - made->made > kMadeAheadKept;
    g_connections.ahead.erase(made);
    // Nothing comes on it before a TLS handshake: one that is readable was closed by its server.
    if (connection_is_stale(fd) || kept_too_long) {
      close_connection(fd);
      break;
    }
    g_connections.handed.insert(fd);
    return fd;
  }
  // Those made ahead and still being made count among the host's six: a new one beyond them
  // ends them.
  if (connections_to(host) + 1 + made_ahead_to(to) > kConnectionsPerHost) {
    close_connections_made_ahead(to);
  }
  const int fd = open_connection_socket(address->family, address->socktype, address->protocol,
                                        &address->addr, address->addrlen);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int on_socket_closing(void*, curl_socket_t socket) {
  g_connections.open.erase(socket);
  return close_connection(socket);
}

// The jobs on the wire, and those whose host is being looked up.
std::set<Job*> g_wire;
std::set<Job*> g_looking_up;

// Ends every kept connection that no transfer is using and that may be one on which a server
// wrote more than its reply, alone: libcurl finds it dead and opens another.
void end_stale_connections() {
  for (const auto& [socket, connection] : g_connections.open) {
    if (!connection.connecting && connection.users == 0 &&
        (connection.going_away || connection_is_stale(socket))) {
      end_connection(socket);
    }
  }
}

// A failure that is the connection's, not the resource's: the request may not have been
// answered at all (reset, closed before or while the reply came, a stream refused or beyond a
// GOAWAY), and asking again on another connection may well get the whole reply.
bool connection_failed(CURLcode code) {
  switch (code) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// Sets libcurl's options, as a group; false when libcurl refused one of them.
class Options {
 public:
  explicit Options(CURL* curl) : curl_(curl) {}
  template <typename T>
  Options& operator()(CURLoption which, T value) {
    set_ = curl_easy_setopt(curl_, which, value) == CURLE_OK && set_;
    return *this;
  }
  bool set() const { return set_; }

 private:
  CURL* curl_;
  bool set_ = true;
};

// What the downloader promises of every transfer: http and https alone, no redirect followed by
// libcurl, the address as it stands, the limits of its settings, no environment read.
bool set_promises(CURL* curl, const Settings& settings) {
  Options option(curl);
  option(CURLOPT_PROTOCOLS_STR, "http,https");
  option(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  option(CURLOPT_FOLLOWLOCATION, 0L);
  // The address comes normalised (address/url.h): libcurl sends its path as it stands.
  option(CURLOPT_PATH_AS_IS, 1L);
  option(CURLOPT_ACCEPT_ENCODING, "");
  option(CURLOPT_USERAGENT, kUserAgent);
  option(CURLOPT_NOSIGNAL, 1L);
  option(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout * 1000));
  option(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.max_time * 1000));
  option(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.max_bytes));
  // The hosts reached without a proxy: set even when there are none, so that libcurl reads no
  // environment of its own.
  option(CURLOPT_NOPROXY, settings.no_proxy.c_str());
  return option.set();
}

// The authorities trusted: the settings' own, or the system's. Certificates are looked up in a
// hashed folder, one by one as a handshake needs them: a bundle file would be parsed whole at
// every start, and sd.exe starts once per picture.
bool set_trust(CURL* curl, const Settings& settings) {
  Options option(curl);
  if (!settings.ca_file.empty()) {
    option(CURLOPT_CAINFO, settings.ca_file.c_str());
  } else {
    option(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    if (!settings.ca_path.empty()) option(CURLOPT_CAPATH, settings.ca_path.c_str());
  }
  return option.set();
}

// What libcurl calls back: the reply's headers, body and progress into `transfer`, the sockets
// and connections (the job's `state` learns the one its request goes out on), and the job it
// belongs to.
bool set_callbacks(CURL* curl, Transfer* transfer, JobState* state, void* job) {
  Options option(curl);
  option(CURLOPT_HEADERFUNCTION, on_header);
  option(CURLOPT_HEADERDATA, transfer);
  option(CURLOPT_WRITEFUNCTION, on_body);
  option(CURLOPT_WRITEDATA, transfer);
  option(CURLOPT_XFERINFOFUNCTION, on_progress);
  option(CURLOPT_XFERINFODATA, transfer);
  option(CURLOPT_NOPROGRESS, 0L);
  option(CURLOPT_ERRORBUFFER, transfer->error_text);
  option(CURLOPT_SOCKOPTFUNCTION, on_socket_opened);
  option(CURLOPT_SOCKOPTDATA, state);
  option(CURLOPT_OPENSOCKETFUNCTION, on_socket_wanted);
  option(CURLOPT_OPENSOCKETDATA, state);
  option(CURLOPT_CLOSESOCKETFUNCTION, on_socket_closing);
  option(CURLOPT_PREREQFUNCTION, on_request_ready);
  option(CURLOPT_PREREQDATA, state);
  option(CURLOPT_PRIVATE, job);
  option(CURLOPT_SHARE, g_share);
  if (state->ahead) {
    // Told to the callback alone, never printed.
    option(CURLOPT_DEBUGFUNCTION, on_libcurl_text);
    option(CURLOPT_DEBUGDATA, state);
    option(CURLOPT_VERBOSE, 1L);
  }
  return option.set();
}

// The headers of a conditional request; null for none.
curl_slist* conditional_headers(const Validators& conditions) {
  curl_slist* headers = nullptr;
  if (!conditions.etag.empty()) {
    headers = curl_slist_append(headers, ("If-None-Match: " + conditions.etag).c_str());
  }
  if (!conditions.last_modified.empty()) {
    headers =
        curl_slist_append(headers, ("If-Modified-Since: " + conditions.last_modified).c_str());
  }
  return headers;
}

}  // namespace

Job::Job(const PreparedRequest& request, bool (*abandoned)(), OutputFile* output, FILE* spool,
         MayHold may_hold)
    : request_(request), spool_(spool), state_(new JobState) {
  state_->host_key = sd::host_key(request_);
  state_->transfer = Transfer{
      nullptr, output, spool, request_.settings.get(), nullptr, abandoned, std::move(may_hold)};
  state_->current = request_.url;
  state_->ahead = spool != nullptr;
}

Job::~Job() {
  stop_following(state_);
  let_go(&state_->socket);
  if (state_->on_the_wire) {
    curl_multi_remove_handle(g_multi, state_->curl);
    g_wire.erase(this);
  }
  g_looking_up.erase(this);
  if (state_->curl != nullptr) curl_easy_cleanup(state_->curl);
  if (spool_ != nullptr) give_back_spool(spool_);
  curl_slist_free_all(state_->conditional);
  curl_slist_free_all(state_->resolved);
  delete state_;
}

bool Job::started() const {
  return state_->started;
}

bool Job::done() const {
  return state_->done;
}

void Job::show_progress(Progress* progress) {
  state_->transfer.progress = progress;
}

int Job::no_stream_beside() const {
  return state_->no_stream_beside;
}

bool Job::holds_nothing() const {
  const Transfer& transfer = state_->transfer;
  return state_->ahead && (transfer.write_failed || transfer.given_up);
}

void Job::leave_window() {
  state_->transfer.may_hold = nullptr;
  go_on();
}

void Job::go_on() {
  Transfer& transfer = state_->transfer;
  if (!transfer.paused || state_->done) return;
  transfer.paused = transfer.held_back = false;
  transfer.last_amount = -1;
  // What it held back is written now, or it pauses again.
  curl_easy_pause(state_->curl, CURLPAUSE_CONT);
}

void Job::release_spool() {
  if (spool_ != nullptr) give_back_spool(spool_);
  spool_ = state_->transfer.spool = nullptr;
}

std::chrono::steady_clock::time_point Job::began() const {
  return state_->began;
}

std::vector<std::string> hosts_found_speaking_http2() {
  std::vector<std::string> found;
  found.swap(g_connections.found_speaking_http2);
  return found;
}

bool connected_to(const std::string& host_key) {
  return connections_to(host_key) > 0;
}

void close_connections_made_ahead(const std::string& address) {
  auto kept = g_connections.ahead.begin();
  for (const MadeAhead& made : g_connections.ahead) {
    if (address.empty() || made.address == address) {
      close_connection(made.socket);
    } else {
      *kept++ = made;
    }
  }
  g_connections.ahead.erase(kept, g_connections.ahead.end());
}

void spare_connection_for(const std::string& host_key) {
  g_connections.spare_for = host_key;
}

void forget_names_not_found() {
  g_names.not_found.clear();
}

void Job::give_up() {
  if (state_->done) return;
  state_->transfer.given_up = true;
  finish(given_up());
}

void Job::finish(const Outcome& outcome) {
  stop_following(state_);
  let_go(&state_->socket);
  if (state_->on_the_wire) {
    curl_multi_remove_handle(g_multi, state_->curl);
    state_->on_the_wire = false;
    g_wire.erase(this);
  }
  g_looking_up.erase(this);
  outcome_ = outcome;
  reply_.final_url = state_->current;
  state_->done = true;
  // A fetch ahead may wait long for its run: it holds its reply and its body, not its request (a
  // page's long address is in every request's Referer).
  if (state_->curl != nullptr) curl_easy_cleanup(state_->curl);
  state_->curl = state_->transfer.curl = nullptr;
  for (std::string* text : {&state_->href, &state_->target, &state_->referer, &state_->proxy}) {
    std::string().swap(*text);
  }
  curl_slist_free_all(state_->conditional);
  curl_slist_free_all(state_->resolved);
  state_->conditional = state_->resolved = nullptr;
}

void Job::start() {
  const Settings& settings = *request_.settings;
  state_->started = true;
  // Its limits and its stall watch count from here, not from when it was planned.
  state_->began = state_->transfer.last_change = Clock::now();
  CURL* const curl = state_->curl = curl_easy_init();
  if (curl == nullptr) return finish(library_failure("libcurl did not start"));
  Transfer& transfer = state_->transfer;
  transfer.curl = curl;
  // Every option carries a promise of the downloader (http and https only, the limits, the
  // trusted authorities): a transfer library that refuses one does not run the transfer.
  multi();
  if (!set_promises(curl, settings) || !set_trust(curl, settings) ||
      !set_callbacks(curl, &transfer, state_, this)) {
    return finish(setting_refused());
  }
  // A connection made ahead is a new one, never a kept one (a host with one is not connected to
  // ahead).
  if (state_->connection_only && curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L) != CURLE_OK) {
    return finish(setting_refused());
  }
  if (state_->ahead) follow_the_last_ahead(state_);
  // The conditions go with the request for the address itself, not with its redirects.
  state_->conditional = conditional_headers(request_.conditions);
  start_hop();
}

void Job::start_connection_only() {
  close_connections_made_ahead();  // one made for an earlier page that never came
  state_->connection_only = true;
  start();
}

void Job::start_hop() {
  JobState& s = *state_;
  CURL* const curl = s.curl;
  const WebAddress& current = s.current;
  bool set = true;
  const auto option = [&](CURLoption which, auto value) {
    set = curl_easy_setopt(curl, which, value) == CURLE_OK && set;
  };
  const Settings& settings = *request_.settings;
  s.referer = referer_for(settings.has_page ? &settings.page : nullptr, current);
  s.target = empty_query_target(current, settings);
  s.href = current.href();
  s.transfer.address = &s.href;
  // The proxy for this hop's scheme, set even when there is none (libcurl would read the
  // environment); an https hop goes through it in a tunnel.
  s.proxy = settings.proxy_for(current.scheme);
  option(CURLOPT_URL, s.href.c_str());
  // As browsers do: while an https host's first connection has not said by ALPN whether it speaks
  // HTTP/2, no second one is opened, and one to an HTTP/2 host carries every request. (Over http
  // nothing tells before a reply: a connection each, at once.)
  option(CURLOPT_PIPEWAIT, current.scheme == "https" ? 1L : 0L);
  option(CURLOPT_PROXY, s.proxy.c_str());
  option(CURLOPT_REQUEST_TARGET, s.target.empty() ? nullptr : s.target.c_str());
  option(CURLOPT_REFERER, s.referer.empty() ? nullptr : s.referer.c_str());
  option(CURLOPT_HTTPHEADER, s.hop == 0 ? s.conditional : nullptr);
  if (!set) return finish(setting_refused());
  s.lookup_deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<long long>(
                         std::min(settings.connect_timeout, settings.max_time) * 1000));
  go_on_after_lookup();
}

void Job::go_on_after_lookup() {
  JobState& s = *state_;
  curl_slist_free_all(s.resolved);
  s.resolved = nullptr;
  Outcome failure;
  if (!resolve_host(s.current, *request_.settings, &failure, &s.resolved)) {
    if (Clock::now() >= s.lookup_deadline) return finish(timed_out());
    g_looking_up.insert(this);
    return;
  }
  g_looking_up.erase(this);
  if (!failure.ok()) return finish(failure);
  if (curl_easy_setopt(s.curl, CURLOPT_RESOLVE, s.resolved) != CURLE_OK) {
    return finish(setting_refused());
  }
  end_stale_connections();
  put_on_the_wire();
}

void Job::put_on_the_wire() {
  JobState& s = *state_;
  CURL* const curl = s.curl;
  s.transfer.header_bytes = 0;
  s.transfer.headers_ended = false;
  s.transfer.body_wanted = false;
  s.transfer.body_refused = false;
  if (curl_multi_add_handle(multi(), curl) != CURLM_OK) {
    return finish(library_failure("libcurl did not take the transfer"));
  }
  s.on_the_wire = true;
  g_wire.insert(this);
}

bool Job::may_ask_again(int result) const {
  const JobState& s = *state_;
  const Transfer& t = s.transfer;
  const CURLcode code = static_cast<CURLcode>(result);
  if (!connection_failed(code)) return false;
  // What the transfer itself decided stays its outcome.
  if (t.headers_too_large || t.too_large || t.write_failed || t.stalled || t.abandoned) {
    return false;
  }
  long made = 0;
  curl_easy_getinfo(s.curl, CURLINFO_NUM_CONNECTS, &made);
  return asks_again(s.ahead, s.asked_again, made == 0, t.header_bytes > 0 || t.received > 0);
}

void Job::ask_again() {
  JobState& s = *state_;
  Transfer& t = s.transfer;
  t.received = 0;
  t.last_amount = -1;
  if (spool_ != nullptr && (std::fflush(spool_) != 0 || !empty_file(spool_))) {
    t.write_failed = true;
    return finish({kWriteFailed, "the body could not be held"});
  }
  // On a connection of its own, which no earlier failure can have touched.
  if (curl_easy_setopt(s.curl, CURLOPT_FRESH_CONNECT, 1L) != CURLE_OK) {
    return finish(setting_refused());
  }
  start_hop();
}

void Job::end_hop(int result) {
  JobState& s = *state_;
  const CURLcode code = static_cast<CURLcode>(result);
  // A request kept back never went out: no connection failed it.
  const bool kept_back = s.socket.kept_back;
  if (!kept_back && code != CURLE_OK && connection_failed(code)) {
    if (Connection* connection = open_connection(s.socket)) connection->going_away = true;
  }
  let_go(&s.socket);
  curl_multi_remove_handle(g_multi, s.curl);
  s.on_the_wire = false;
  g_wire.erase(this);
  // Its connection is being made, or could not be: no one asks how it ended.
  if (s.connection_only) return finish({});
  const long status = response_status(s.curl);
  // A redirect's body is refused, and a target that libcurl cannot read fails the transfer:
  // either way the redirect itself decides what happens.
  const bool refused = s.transfer.body_refused && code == CURLE_WRITE_ERROR;
  const bool redirect =
      is_redirect(status) && (code == CURLE_OK || code == CURLE_URL_MALFORMAT || refused);
  if (code != CURLE_OK && !redirect && !refused) {
    if (kept_back) return ask_again();  // never sent: no try of its own
    if (may_ask_again(code)) {
      s.asked_again = true;
      return ask_again();
    }
    return finish(classify(code, s.transfer, *request_.settings, s.current));
  }
  if (redirect) {
    WebAddress next;
    Outcome outcome = redirect_target(s.curl, status, s.current, &next);
    if (outcome.ok() && s.hop == kMaxRedirects) outcome = too_many_redirects();
    if (!outcome.ok()) return finish(outcome);
    s.current = next;
    ++s.hop;
    return start_hop();
  }
  if (status == 304 && s.hop == 0 && s.conditional != nullptr) {
    reply_.unchanged = true;  // asked for: the stored file is current
    return finish({});
  }
  const Outcome outcome = judge_final_status(status);
  if (outcome.ok()) {
    reply_.validators = {short_header(s.curl, "ETag"), short_header(s.curl, "Last-Modified")};
    reply_.charset = reply_charset(s.curl);
  }
  finish(outcome);
}

void drive_jobs(int wait_ms, pollfd* extra, int count) {
  std::vector<curl_waitfd> waited(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) waited[i] = {extra[i].fd, CURL_WAIT_POLLIN, 0};
  int running = 0;
  curl_multi_perform(multi(), &running);
  // A lookup under way wakes the wait when it has its answer; its time limit is seen within
  // 100 ms.
  curl_multi_poll(g_multi, waited.data(), static_cast<unsigned>(count),
                  g_looking_up.empty() ? wait_ms : std::min(wait_ms, 100), nullptr);
  // What the descriptors have, told whole (an end of input too).
  if (count > 0) poll(extra, static_cast<nfds_t>(count), 0);
  curl_multi_perform(g_multi, &running);
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(g_multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    Job* job = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &job);
    if (job != nullptr && job->state_->on_the_wire) job->end_hop(message->data.result);
  }
  // The hops whose lookup has ended (or run out of time) go on.
  const std::set<Job*> looking_up = g_looking_up;
  for (Job* job : looking_up) {
    if (g_looking_up.count(job) > 0) job->go_on_after_lookup();
  }
}

void drive_jobs_not(int wait_ms) {
  poll(nullptr, 0, wait_ms);
}

void restart_stall_clocks() {
  for (Job* job : g_wire) {
    job->state_->transfer.last_amount = -1;
    job->state_->transfer.last_change = Clock::now();
  }
}

int jobs_on_the_wire() {
  return static_cast<int>(g_wire.size() + g_looking_up.size());
}

}  // namespace sd
