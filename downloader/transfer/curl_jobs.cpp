// Transfers on libcurl (transfer/curl_jobs.h): each job an easy handle, all of them in one multi
// handle.

#include "transfer/curl_jobs.h"

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "address/address.h"
#include "address/referer.h"
#include "platform/network.h"
#include "sd_contract.h"
#include "transfer/failures.h"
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
  std::int64_t received = 0;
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
  char error_text[CURL_ERROR_SIZE] = "";  // the transfer library's own words for a failure
};

// look_up, with the answers found kept for a minute, as libcurl's own cache keeps them: a keeper's
// downloads from one host share them.
Lookup look_up_kept(const std::string& name, double seconds, bool (*abandoned)(),
                    std::vector<std::string>* addresses) {
  struct Answer {
    std::vector<std::string> addresses;
    Clock::time_point time;
  };
  static std::map<std::string, Answer> answers;
  const auto earlier = answers.find(name);
  if (earlier != answers.end() && Clock::now() - earlier->second.time < std::chrono::minutes(1)) {
    *addresses = earlier->second.addresses;
    return Lookup::kFound;
  }
  const Lookup result = look_up(name, seconds, abandoned, addresses);
  if (result == Lookup::kFound) answers[name] = {*addresses, Clock::now()};
  return result;
}

// The name of the address's host is looked up here, bounded by the connect timeout and the whole
// time, and given up at once with the download: libcurl 7.88, once its resolver has started,
// waits for it to end whatever the limits and the progress callback say. The addresses found go
// to libcurl in `resolved` ("+HOST:PORT:ADDRESSES"). A host that is an address needs no lookup,
// and through a proxy the proxy looks the host up.
Outcome look_up_host(const WebAddress& url, const Settings& settings, bool (*abandoned)(),
                     struct curl_slist** resolved) {
  const std::string& name = url.host;
  const bool address =
      name.empty() || name[0] == '[' || name.find_first_not_of("0123456789.") == std::string::npos;
  if (address || !settings.proxy_for(url.scheme).empty()) return {};
  std::vector<std::string> addresses;
  const double seconds = std::min(settings.connect_timeout, settings.max_time);
  switch (look_up_kept(name, seconds, abandoned, &addresses)) {
    case Lookup::kFound:
      break;
    case Lookup::kNotFound:
      return host_not_found(name);
    case Lookup::kTimedOut:
      return timed_out();
    case Lookup::kAbandoned:
      return given_up();
    case Lookup::kLeftToTheLibrary:
      return {};
  }
  std::string entry = "+" + name + ":" + std::to_string(url.effective_port()) + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) entry += (i > 0 ? "," : "") + addresses[i];
  *resolved = curl_slist_append(nullptr, entry.c_str());
  return {};
}

long response_status(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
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
  transfer.received += static_cast<std::int64_t>(bytes);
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
  if (now != transfer.last_amount) {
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
      return host_not_found(url.host);
    case CURLE_COULDNT_CONNECT:
      return cannot_connect();
    case CURLE_OPERATION_TIMEDOUT:
      return timed_out();
    case CURLE_PEER_FAILED_VERIFICATION:
      // The TLS library's own verification result: expired, another host's, an unknown authority.
      return untrusted_certificate(transfer.error_text);
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
      if (transfer.header_bytes == 0 && url.scheme == "http") return no_answer_over_http();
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

// The sockets of the connections libcurl holds open. A server may write more than its reply (a
// second reply, a body after 204 or 304, a body longer than its Content-Length). What comes with
// the reply libcurl drops, with the connection; but bytes that come after libcurl has read the
// reply stay on the connection, and libcurl 7.88 keeps it and reuses it all the same, reading them
// as the reply to the next request. Such a connection is never used again.
std::set<curl_socket_t> g_connections;

int on_socket_opened(void*, curl_socket_t socket, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) g_connections.insert(socket);
  return CURL_SOCKOPT_OK;
}

int on_socket_closing(void*, curl_socket_t socket) {
  g_connections.erase(socket);
  return close_connection(socket);
}

// A header's value in the reply just read, when it is printable ASCII and short.
std::string short_header(CURL* curl, const char* name) {
  struct curl_header* header = nullptr;
  if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return "";
  std::string value = header->value;
  const std::size_t end = value.find_last_not_of(" \t\r\n");
  value.erase(end == std::string::npos ? 0 : end + 1);
  if (value.size() > kMaxValidatorBytes) return "";
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7E) return "";
  }
  return value;
}

// The multi handle of every job, and what its jobs share besides its connections: TLS sessions.
CURLM* g_multi = nullptr;
CURLSH* g_share = nullptr;

CURLM* multi() {
  if (g_share == nullptr) {
    g_share = curl_share_init();
    curl_share_setopt(g_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  if (g_multi == nullptr) {
    g_multi = curl_multi_init();
    // As browsers do: at most six connections to a host; over HTTP/2, streams on one connection.
    curl_multi_setopt(g_multi, CURLMOPT_MAX_HOST_CONNECTIONS, 6L);
    curl_multi_setopt(g_multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  }
  return g_multi;
}

// The jobs on the wire, and those that wait for the connections to be ended.
std::set<Job*> g_wire;
std::vector<Job*> g_waiting;

// True when a kept connection that no job is using may be one on which a server wrote more than
// its reply. libcurl ends the connections of a multi handle only all together: with no job on
// the wire they go, with the handle, at once; otherwise the next hop waits until none is.
bool stale_connection_kept() {
  std::set<curl_socket_t> in_use;
  for (Job* job : g_wire) in_use.insert(job->socket());
  bool stale = false;
  for (curl_socket_t socket : g_connections) {
    stale = stale || (in_use.count(socket) == 0 && connection_is_stale(socket));
  }
  if (!stale) return false;
  if (!g_wire.empty()) return true;
  curl_multi_cleanup(g_multi);
  g_multi = nullptr;
  return false;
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
  // What libcurl reads while the hop runs: it keeps pointers to them.
  std::string href, target, referer, proxy;
};

Job::Job(const PreparedRequest& request, bool (*abandoned)(), OutputFile* output, FILE* spool)
    : request_(request), spool_(spool), state_(new JobState) {
  state_->transfer = Transfer{nullptr, output, spool, &request_.settings, nullptr, abandoned};
  state_->current = request_.url;
}

Job::~Job() {
  if (state_->on_the_wire) {
    curl_multi_remove_handle(g_multi, state_->curl);
    g_wire.erase(this);
  }
  g_waiting.erase(std::remove(g_waiting.begin(), g_waiting.end(), this), g_waiting.end());
  if (state_->curl != nullptr) curl_easy_cleanup(state_->curl);
  if (spool_ != nullptr) std::fclose(spool_);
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

std::int64_t Job::received() const {
  return state_->transfer.received;
}

bool Job::spool_failed() const {
  return spool_ != nullptr && state_->transfer.write_failed;
}

void Job::give_up() {
  if (state_->done) return;
  state_->transfer.given_up = true;
  finish(given_up());
}

void Job::finish(const Outcome& outcome) {
  if (state_->on_the_wire) {
    curl_multi_remove_handle(g_multi, state_->curl);
    state_->on_the_wire = false;
    g_wire.erase(this);
  }
  g_waiting.erase(std::remove(g_waiting.begin(), g_waiting.end(), this), g_waiting.end());
  outcome_ = outcome;
  reply_.final_url = state_->current;
  state_->done = true;
}

void Job::start() {
  const Settings& settings = request_.settings;
  state_->started = true;
  CURL* const curl = state_->curl = curl_easy_init();
  if (curl == nullptr) return finish(library_failure("libcurl did not start"));
  Transfer& transfer = state_->transfer;
  transfer.curl = curl;
  // Every option carries a promise of the downloader (http and https only, the limits, the
  // trusted authorities): a transfer library that refuses one does not run the transfer.
  bool set = true;
  const auto option = [&](CURLoption which, auto value) {
    set = curl_easy_setopt(curl, which, value) == CURLE_OK && set;
  };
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
  // Certificates are looked up in a hashed folder, one by one as a handshake needs them: a
  // bundle file would be parsed whole at every start, and sd.exe starts once per picture.
  if (!settings.ca_file.empty()) {
    option(CURLOPT_CAINFO, settings.ca_file.c_str());
  } else {
    option(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    if (!settings.ca_path.empty()) option(CURLOPT_CAPATH, settings.ca_path.c_str());
  }
  option(CURLOPT_HEADERFUNCTION, on_header);
  option(CURLOPT_HEADERDATA, &transfer);
  option(CURLOPT_WRITEFUNCTION, on_body);
  option(CURLOPT_WRITEDATA, &transfer);
  option(CURLOPT_XFERINFOFUNCTION, on_progress);
  option(CURLOPT_XFERINFODATA, &transfer);
  option(CURLOPT_NOPROGRESS, 0L);
  option(CURLOPT_ERRORBUFFER, transfer.error_text);
  option(CURLOPT_SOCKOPTFUNCTION, on_socket_opened);
  option(CURLOPT_CLOSESOCKETFUNCTION, on_socket_closing);
  option(CURLOPT_PRIVATE, this);
  multi();
  option(CURLOPT_SHARE, g_share);
  if (!set) return finish(setting_refused());
  // The conditions go with the request for the address itself, not with its redirects.
  const Validators& conditions = request_.conditions;
  if (!conditions.etag.empty()) {
    state_->conditional =
        curl_slist_append(state_->conditional, ("If-None-Match: " + conditions.etag).c_str());
  }
  if (!conditions.last_modified.empty()) {
    state_->conditional = curl_slist_append(
        state_->conditional, ("If-Modified-Since: " + conditions.last_modified).c_str());
  }
  start_hop();
}

void Job::start_hop() {
  JobState& s = *state_;
  CURL* const curl = s.curl;
  const WebAddress& current = s.current;
  bool set = true;
  const auto option = [&](CURLoption which, auto value) {
    set = curl_easy_setopt(curl, which, value) == CURLE_OK && set;
  };
  const Settings& settings = request_.settings;
  s.referer = referer_for(settings.has_page ? &settings.page : nullptr, current);
  s.target = empty_query_target(current, settings);
  s.href = current.href();
  // The proxy for this hop's scheme, set even when there is none (libcurl would read the
  // environment); an https hop goes through it in a tunnel.
  s.proxy = settings.proxy_for(current.scheme);
  option(CURLOPT_URL, s.href.c_str());
  option(CURLOPT_PROXY, s.proxy.c_str());
  option(CURLOPT_REQUEST_TARGET, s.target.empty() ? nullptr : s.target.c_str());
  option(CURLOPT_REFERER, s.referer.empty() ? nullptr : s.referer.c_str());
  option(CURLOPT_HTTPHEADER, s.hop == 0 ? s.conditional : nullptr);
  if (!set) return finish(setting_refused());
  curl_slist_free_all(s.resolved);
  s.resolved = nullptr;
  const Outcome looked_up =
      look_up_host(current, settings, s.transfer.abandoned_check, &s.resolved);
  if (!looked_up.ok()) return finish(looked_up);
  option(CURLOPT_RESOLVE, s.resolved);
  if (!set) return finish(setting_refused());
  if (stale_connection_kept()) {
    g_waiting.push_back(this);
    return;
  }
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

curl_socket_t Job::socket() const {
  curl_socket_t socket = CURL_SOCKET_BAD;
  curl_easy_getinfo(state_->curl, CURLINFO_ACTIVESOCKET, &socket);
  return socket;
}

void Job::end_hop(int result) {
  JobState& s = *state_;
  const CURLcode code = static_cast<CURLcode>(result);
  curl_multi_remove_handle(g_multi, s.curl);
  s.on_the_wire = false;
  g_wire.erase(this);
  const long status = response_status(s.curl);
  // A redirect's body is refused, and a target that libcurl cannot read fails the transfer:
  // either way the redirect itself decides what happens.
  const bool refused = s.transfer.body_refused && code == CURLE_WRITE_ERROR;
  const bool redirect =
      is_redirect(status) && (code == CURLE_OK || code == CURLE_URL_MALFORMAT || refused);
  if (code != CURLE_OK && !redirect && !refused) {
    return finish(classify(code, s.transfer, request_.settings, s.current));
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
    reply_.charset = charset_label(short_header(s.curl, "Content-Type"));
  }
  finish(outcome);
}

void drive_jobs(int wait_ms, pollfd* extra, int count) {
  std::vector<curl_waitfd> waited(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) waited[i] = {extra[i].fd, CURL_WAIT_POLLIN, 0};
  int running = 0;
  curl_multi_perform(multi(), &running);
  curl_multi_poll(g_multi, waited.data(), static_cast<unsigned>(count), wait_ms, nullptr);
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
  // The hops that waited for the kept connections to end, once no job uses one.
  if (g_wire.empty() && !g_waiting.empty()) {
    stale_connection_kept();
    std::vector<Job*> waiting;
    waiting.swap(g_waiting);
    for (Job* job : waiting) job->put_on_the_wire();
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
  return static_cast<int>(g_wire.size() + g_waiting.size());
}

}  // namespace sd
