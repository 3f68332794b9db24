// One http or https transfer with WinHTTP, Windows' own HTTP client.

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "address/address.h"
#include "address/referer.h"
#include "transfer/failures.h"
#include "transfer/fetch.h"
#include "transfer/progress.h"
#include "transfer/reply.h"

namespace sd {

namespace {

// WinHTTP, loaded when the first transfer needs it: a run that hands its download to the keeper
// never loads it, and starts as a small program does. From the system's folder alone, whatever
// lies beside the program.
// clang-format off
#define WINHTTP_FUNCTIONS(X)                                                                 \
  X(WinHttpAddRequestHeaders) X(WinHttpCloseHandle) X(WinHttpConnect) X(WinHttpOpen)         \
  X(WinHttpOpenRequest) X(WinHttpQueryHeaders) X(WinHttpReadData) X(WinHttpReceiveResponse)  \
  X(WinHttpSendRequest) X(WinHttpSetOption) X(WinHttpSetTimeouts)
// clang-format on

struct WinHttp {
#define DECLARE(name) decltype(&::name) name = nullptr;
  WINHTTP_FUNCTIONS(DECLARE)
#undef DECLARE
  bool loaded = false;
};

// The functions, all of them, or none (`loaded` false) when the library cannot be had.
const WinHttp& winhttp() {
  static const WinHttp functions = [] {
    WinHttp loaded;
    HMODULE library = LoadLibraryExW(L"winhttp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library == nullptr) return loaded;
    bool all = true;
#define RESOLVE(name)                                           \
  loaded.name = reinterpret_cast<decltype(&::name)>(            \
      reinterpret_cast<void*>(GetProcAddress(library, #name))); \
  all = all && loaded.name != nullptr;
    WINHTTP_FUNCTIONS(RESOLVE)
#undef RESOLVE
    loaded.loaded = all;
    return loaded;
  }();
  return functions;
}

constexpr wchar_t kUserAgent[] = L"sd.exe/1.0 (picture crawler; WinHTTP)";
// The longest address handled, as Internet Explorer had it.
constexpr DWORD kMaxAddress = 2084;
// The header and trailer bytes of one reply that are read at the most.
constexpr DWORD kMaxHeaderBytes = 256 * 1024;
// Not one of WinHTTP's errors: an option that carries a promise of the downloader was refused.
constexpr DWORD kSettingRefused = 0xE0000001;

// Web addresses here are ASCII: sd.exe percent-encodes every other byte first.
std::wstring wide(const std::string& text) {
  return std::wstring(text.begin(), text.end());
}
// The bytes of a header value as the server sent them. WinHTTP widens them one for one (Latin-1),
// or, as Wine does, through the ANSI code page, which gives some bytes characters above 0xFF:
// those are narrowed back through the same code page.
std::string narrow(const std::wstring& text) {
  std::string out;
  bool latin1 = true;
  for (wchar_t c : text) {
    latin1 = latin1 && c <= 0xFF;
    out += static_cast<char>(c);
  }
  if (latin1 || text.empty()) return out;
  const int size = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  if (size <= 0) return out;
  out.assign(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0], size, nullptr,
                      nullptr);
  return out;
}

class Handle {
 public:
  explicit Handle(HINTERNET handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr) winhttp().WinHttpCloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HINTERNET get() const { return handle_; }

 private:
  HINTERNET handle_;
};

// The reason for a WinHTTP error, in the words the libcurl form gives the same failure.
Outcome from_error(DWORD error, const Settings& settings, const WebAddress& url) {
  switch (error) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return host_not_found(url.host);
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return cannot_connect();
    case ERROR_WINHTTP_TIMEOUT:
      return stalled(settings.stall_timeout);
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
      return headers_too_large();
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return not_http();
    // The certificate checks of the system's own store, in the words the libcurl form gives.
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return untrusted_in_the_system_store("an unknown authority");
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return untrusted_in_the_system_store("expired, or not yet valid");
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return untrusted_in_the_system_store("issued for another host");
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return untrusted_in_the_system_store("revoked");
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return untrusted_in_the_system_store("not a certificate for a web site");
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return untrusted_in_the_system_store("");
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_WINHTTP_INVALID_URL:
      return not_a_web_address();
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return connection_broke();
    case kSettingRefused:
      return setting_refused();
    default:
      return library_failure("WinHTTP error " + std::to_string(error));
  }
}

DWORD query_number(HINTERNET request, DWORD what) {
  DWORD value = 0, size = sizeof value;
  if (!winhttp().WinHttpQueryHeaders(request, what | WINHTTP_QUERY_FLAG_NUMBER,
                                     WINHTTP_HEADER_NAME_BY_INDEX, &value, &size,
                                     WINHTTP_NO_HEADER_INDEX)) {
    return 0;
  }
  return value;
}

bool set_number(HINTERNET handle, DWORD option, DWORD value) {
  return winhttp().WinHttpSetOption(handle, option, &value, sizeof value) == TRUE;
}

// One request and its answer's headers, on a connection of its own.
class Exchange {
 public:
  // The fragment is the page's own and never sent: the request names the target alone.
  Exchange(HINTERNET session, const WebAddress& url, const std::string& referer,
           const Validators& conditions) {
    const std::wstring host = wide(url.host), target = wide(url.target());
    connection_ = winhttp().WinHttpConnect(session, host.c_str(),
                                           static_cast<INTERNET_PORT>(url.effective_port()), 0);
    if (connection_ == nullptr) {
      fail();
      return;
    }
    request_ = winhttp().WinHttpOpenRequest(connection_, L"GET", target.c_str(), nullptr,
                                            WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                            url.scheme == "https" ? WINHTTP_FLAG_SECURE : 0);
    if (request_ == nullptr) {
      fail();
      return;
    }
    // Every option carries a promise of the downloader (redirects are followed here alone, the
    // limits): WinHTTP refusing one runs no request.
    if (!set_number(request_, WINHTTP_OPTION_REDIRECT_POLICY,
                    WINHTTP_OPTION_REDIRECT_POLICY_NEVER) ||
        !set_number(request_, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, kMaxHeaderBytes) ||
        !set_number(request_, WINHTTP_OPTION_MAX_RESPONSE_DRAIN_SIZE, kMaxHeaderBytes)) {
      error_ = kSettingRefused;
      return;
    }
    std::wstring headers;
    if (!referer.empty()) headers += L"Referer: " + wide(referer) + L"\r\n";
    if (!conditions.etag.empty()) headers += L"If-None-Match: " + wide(conditions.etag) + L"\r\n";
    if (!conditions.last_modified.empty()) {
      headers += L"If-Modified-Since: " + wide(conditions.last_modified) + L"\r\n";
    }
    if (!headers.empty() &&
        !winhttp().WinHttpAddRequestHeaders(request_, headers.c_str(), static_cast<DWORD>(-1),
                                            WINHTTP_ADDREQ_FLAG_ADD)) {
      error_ = kSettingRefused;
      return;
    }
    if (!winhttp().WinHttpSendRequest(request_, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                      WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !winhttp().WinHttpReceiveResponse(request_, nullptr)) {
      fail();
      return;
    }
    status_ = query_number(request_, WINHTTP_QUERY_STATUS_CODE);
  }
  ~Exchange() {
    if (request_ != nullptr) winhttp().WinHttpCloseHandle(request_);
    if (connection_ != nullptr) winhttp().WinHttpCloseHandle(connection_);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  /// The WinHTTP error that stopped the exchange, 0 when it has an answer.
  DWORD error() const { return error_; }
  DWORD status() const { return status_; }
  HINTERNET request() const { return request_; }
  /// A header's value when it is printable ASCII and short (a validator, a Content-Type); empty
  /// otherwise.
  std::string short_header(DWORD which) const {
    wchar_t value[513];
    DWORD size = sizeof value;
    if (!winhttp().WinHttpQueryHeaders(request_, which, WINHTTP_HEADER_NAME_BY_INDEX, value, &size,
                                       WINHTTP_NO_HEADER_INDEX)) {
      return "";
    }
    std::string text;
    for (DWORD i = 0; i < size / sizeof(wchar_t); ++i) {
      if (value[i] < 0x20 || value[i] > 0x7E) return "";
      text += static_cast<char>(value[i]);
    }
    return text;
  }
  std::string location() const {
    wchar_t value[kMaxAddress];
    DWORD size = sizeof value;
    if (!winhttp().WinHttpQueryHeaders(request_, WINHTTP_QUERY_LOCATION,
                                       WINHTTP_HEADER_NAME_BY_INDEX, value, &size,
                                       WINHTTP_NO_HEADER_INDEX)) {
      return "";
    }
    return narrow(std::wstring(value, size / sizeof(wchar_t)));
  }

 private:
  void fail() { error_ = GetLastError(); }

  HINTERNET connection_ = nullptr;
  HINTERNET request_ = nullptr;
  DWORD error_ = 0;
  DWORD status_ = 0;
};

}  // namespace

Outcome fetch(const PreparedRequest& request, const Watch& watch, OutputFile& output,
              Reply* reply) {
  const WebAddress& url = request.url;
  const Settings& settings = *request.settings;
  const Validators& conditions = request.conditions;
  // One session for the process's life: WinHTTP keeps the connections of a session open
  // between its requests, so that the keeper's downloads from one host share one.
  if (!winhttp().loaded) return library_failure("WinHTTP could not be loaded");
  static Handle session(winhttp().WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (session.get() == nullptr) return from_error(GetLastError(), settings, url);
  const int connect_ms = static_cast<int>(settings.connect_timeout * 1000);
  const int stall_ms = static_cast<int>(settings.stall_timeout * 1000);
  // The limits are promises (each download's own). Decompression is not: a WinHTTP without it
  // (Wine's) asks for the body as it is.
  if (!winhttp().WinHttpSetTimeouts(session.get(), connect_ms, connect_ms, stall_ms, stall_ms)) {
    return setting_refused();
  }
  set_number(session.get(), WINHTTP_OPTION_DECOMPRESSION, WINHTTP_DECOMPRESSION_FLAG_ALL);

  // Redirects are followed here, so that every hop is held to http and https alike and gets the
  // Referer that its own address deserves.
  WebAddress current = url;
  std::unique_ptr<Exchange> exchange;
  int hop = 0;
  for (;; ++hop) {
    // The conditions go with the request for the address itself, not with its redirects.
    const std::string referer = referer_for(settings.has_page ? &settings.page : nullptr, current);
    if (watch.abandoned()) return given_up();
    exchange = std::make_unique<Exchange>(session.get(), current, referer,
                                          hop == 0 ? conditions : Validators{});
    if (exchange->error() != 0) return from_error(exchange->error(), settings, current);
    if (!is_redirect(exchange->status())) break;
    const std::string location = exchange->location();
    Outcome redirect = judge_redirect(exchange->status(), location);
    WebAddress next;
    if (redirect.ok()) redirect = resolve_location(location, current, &next);
    if (!redirect.ok()) return redirect;
    if (hop == kMaxRedirects) return too_many_redirects();
    current = next;
  }
  HINTERNET reply_handle = exchange->request();
  reply->final_url = current;
  if (exchange->status() == 304 && hop == 0 && !conditions.empty()) {
    reply->unchanged = true;  // asked for: the stored file is current
    return {};
  }
  const Outcome final_status = judge_final_status(exchange->status());
  if (!final_status.ok()) return final_status;
  reply->validators = {exchange->short_header(WINHTTP_QUERY_ETAG),
                       exchange->short_header(WINHTTP_QUERY_LAST_MODIFIED)};
  reply->charset = charset_label(exchange->short_header(WINHTTP_QUERY_CONTENT_TYPE));
  const DWORD announced = query_number(reply_handle, WINHTTP_QUERY_CONTENT_LENGTH);
  if (announced > settings.max_bytes) return too_large(settings.max_bytes);

  Progress progress(output.file_name());
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(static_cast<std::int64_t>(settings.max_time * 1000));
  std::int64_t received = 0;
  char buffer[64 * 1024];
  for (;;) {
    // A download given up is seen between reads (a read waits at most the stall time).
    if (watch.abandoned()) return given_up();
    DWORD got = 0;
    if (!winhttp().WinHttpReadData(reply_handle, buffer, sizeof buffer, &got)) {
      return from_error(GetLastError(), settings, current);
    }
    if (got == 0) break;
    received += got;
    if (received > settings.max_bytes) return too_large(settings.max_bytes);
    if (!output.write(buffer, got)) return output.write_failure();
    progress.update(announced, received);
    if (std::chrono::steady_clock::now() > deadline) return timed_out();
  }
  if (announced > 0 && received < announced) return closed_early();
  return {};
}

// WinHTTP checks certificates against Windows' own store alone: a bundle or a folder of
// authorities would be a promise it does not keep.
Outcome settings_refused(const Settings& settings) {
  for (const auto& [index, value] :
       {std::make_pair(kCaFile, &settings.ca_file), std::make_pair(kCaPath, &settings.ca_path)}) {
    if (!value->empty()) {
      return {kUsage, std::string("bad setting ") + kSettingNames[index] + "=" + *value +
                          ": the Windows form trusts Windows' own certificate store; add the "
                          "authority there"};
    }
  }
  return {};
}

// WinHTTP's requests here are synchronous, one at a time: nothing is fetched ahead.
void fetch_ahead(std::vector<PreparedRequest>, const std::string&) {}

void drop_fetches_ahead() {}

// The Windows keeper waits on its pipe, never on descriptors.
void wait_fetching_ahead(pollfd*, int, int) {}

}  // namespace sd
