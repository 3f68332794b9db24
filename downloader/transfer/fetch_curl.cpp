// One http or https transfer on libcurl. Redirects are followed here, hop by hop, so that every
// hop is held to http and https and gets the Referer that its own address deserves.

#include <curl/curl.h>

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
#include "transfer/fetch.h"
#include "transfer/progress.h"
#include "transfer/reply.h"

namespace sd {

namespace {

constexpr char kUserAgent[] = "sd.exe/1.0 (picture crawler; libcurl)";
// The header and trailer bytes of one reply that are read at the most.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

using Clock = std::chrono::steady_clock;

struct Transfer {
  CURL* curl;
  OutputFile* output;
  const Settings* settings;
  Progress* progress;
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
  char error_text[CURL_ERROR_SIZE] = "";  // the transfer library's own words for a failure
};

bool curl_getenv_set(const char* name) {
  char* value = curl_getenv(name);
  const bool set = value != nullptr && value[0] != '\0';
  curl_free(value);
  return set;
}

bool through_a_proxy() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (curl_getenv_set(name)) return true;
  }
  return false;
}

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
  if (address || through_a_proxy()) return {};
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
  if (!transfer.output->write(data, bytes)) {
    transfer.write_failed = true;
    return 0;
  }
  return bytes;
}

// Called at least once a second while the transfer runs, whether or not anything arrives.
int on_progress(void* context, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  Transfer& transfer = *static_cast<Transfer*>(context);
  if (transfer.abandoned_check()) {
    transfer.abandoned = true;
    return 1;
  }
  transfer.progress->update(total, now);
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
  if (transfer.write_failed) return transfer.output->write_failure();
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
std::string empty_query_target(const WebAddress& url) {
  if (!url.has_query || !url.query.empty()) return "";
  const bool through_proxy =
      curl_getenv_set("http_proxy") || curl_getenv_set("all_proxy") || curl_getenv_set("ALL_PROXY");
  if (url.scheme == "http" && through_proxy) return "";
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

// The handle for the next transfer: one for the life of the process, so that a keeper's downloads
// share its caches of open connections, TLS sessions and DNS answers (a reset leaves them in it);
// a new one, which has none of them, when a kept connection has bytes waiting that no request
// asked for. libcurl ends the connections of a handle only all together.
CURL* handle_for_next_transfer() {
  static CURL* curl = nullptr;
  bool stale = false;
  for (curl_socket_t socket : g_connections) stale = stale || connection_is_stale(socket);
  if (curl != nullptr && stale) {
    curl_easy_cleanup(curl);
    curl = nullptr;
  }
  if (curl == nullptr) curl = curl_easy_init();
  return curl;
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

}  // namespace

Outcome fetch(const WebAddress& url, const Settings& settings, bool (*abandoned)(),
              OutputFile& output, const Validators& conditions, Reply* reply) {
  CURL* const curl = handle_for_next_transfer();
  if (curl == nullptr) return library_failure("libcurl did not start");
  curl_easy_reset(curl);
  Progress progress(url);
  Transfer transfer{curl, &output, &settings, &progress, abandoned};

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

  // The conditions go with the request for the address itself, not with its redirects.
  struct curl_slist* conditional = nullptr;
  if (!conditions.etag.empty()) {
    conditional = curl_slist_append(conditional, ("If-None-Match: " + conditions.etag).c_str());
  }
  if (!conditions.last_modified.empty()) {
    conditional =
        curl_slist_append(conditional, ("If-Modified-Since: " + conditions.last_modified).c_str());
  }

  Outcome outcome;
  WebAddress current = url;
  for (int hop = 0; set; ++hop) {
    const std::string referer = referer_for(settings.has_page ? &settings.page : nullptr, current);
    const std::string target = empty_query_target(current);
    const std::string href = current.href();
    option(CURLOPT_URL, href.c_str());
    option(CURLOPT_REQUEST_TARGET, target.empty() ? nullptr : target.c_str());
    option(CURLOPT_REFERER, referer.empty() ? nullptr : referer.c_str());
    option(CURLOPT_HTTPHEADER, hop == 0 ? conditional : nullptr);
    if (!set) break;
    struct curl_slist* resolved = nullptr;
    outcome = look_up_host(current, settings, abandoned, &resolved);
    if (!outcome.ok()) break;
    option(CURLOPT_RESOLVE, resolved);
    transfer.header_bytes = 0;
    transfer.headers_ended = false;
    transfer.body_wanted = false;
    transfer.body_refused = false;
    if (!set) {
      curl_slist_free_all(resolved);
      break;
    }
    const CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(resolved);
    const long status = response_status(curl);
    // A redirect's body is refused, and a target that libcurl cannot read fails the transfer:
    // either way the redirect itself decides what happens.
    const bool redirect =
        is_redirect(status) && (code == CURLE_OK || code == CURLE_URL_MALFORMAT ||
                                (transfer.body_refused && code == CURLE_WRITE_ERROR));
    if (code != CURLE_OK && !redirect && !(transfer.body_refused && code == CURLE_WRITE_ERROR)) {
      outcome = classify(code, transfer, settings, current);
    } else if (redirect) {
      WebAddress next;
      outcome = redirect_target(curl, status, current, &next);
      if (outcome.ok() && hop == kMaxRedirects) outcome = too_many_redirects();
      if (outcome.ok()) {
        current = next;
        continue;
      }
    } else if (status == 304 && hop == 0 && conditional != nullptr) {
      reply->unchanged = true;  // asked for: the stored file is current
    } else {
      outcome = judge_final_status(status);
      if (outcome.ok()) {
        reply->validators = {short_header(curl, "ETag"), short_header(curl, "Last-Modified")};
        reply->charset = charset_label(short_header(curl, "Content-Type"));
      }
    }
    break;
  }
  curl_slist_free_all(conditional);
  if (!set) outcome = setting_refused();
  reply->final_url = current.href();
  return outcome;
}

}  // namespace sd
