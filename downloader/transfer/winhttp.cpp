// WinHTTP: the library, its sessions, one hop's request and what its answer means.

#include "transfer/winhttp.h"

#include <utility>

#include "address/address.h"
#include "address/referer.h"
#include "address/shown.h"
#include "transfer/failures.h"
#include "transfer/reply.h"

namespace sd {

namespace {

constexpr wchar_t kUserAgent[] = L"sd.exe/1.0 (picture crawler; WinHTTP)";
// The longest address handled, as Internet Explorer had it.
constexpr DWORD kMaxAddress = 2084;
// The header and trailer bytes of one reply that are read at the most.
constexpr DWORD kMaxHeaderBytes = 256 * 1024;
// Not one of WinHTTP's errors: an option that carries a promise of the downloader was refused.
constexpr DWORD kOptionRefused = 0xE0000001;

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

// A header's value when it is printable ASCII and short (a validator, a Content-Type); empty
// otherwise.
std::string short_header(HINTERNET request, DWORD which) {
  wchar_t value[kMaxValidatorBytes + 1];  // a longer one is refused, and kept by no one
  DWORD size = sizeof value;
  if (!winhttp().WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value, &size,
                                     WINHTTP_NO_HEADER_INDEX)) {
    return "";
  }
  std::string text;
  for (DWORD i = 0; i < size / sizeof(wchar_t); ++i) {
    if (value[i] > 0x7E) return "";
    text += static_cast<char>(value[i]);
  }
  return storable(text);
}

std::string location(HINTERNET request) {
  wchar_t value[kMaxAddress];
  DWORD size = sizeof value;
  if (!winhttp().WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                                     value, &size, WINHTTP_NO_HEADER_INDEX)) {
    return "";
  }
  return narrow(std::wstring(value, size / sizeof(wchar_t)));
}

}  // namespace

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

namespace {

// The proxy that the current user's Internet settings (as browsers and proxy tools set them) name,
// read once a process: a proxy with its bypass list, or an auto-config script's address.
struct InternetSettings {
  std::wstring proxy, bypass, auto_config;
};

const InternetSettings& internet_settings() {
  static const InternetSettings settings = [] {
    InternetSettings read;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config = {};
    if (!winhttp().WinHttpGetIEProxyConfigForCurrentUser(&config)) return read;
    for (auto [text, into] : {std::make_pair(config.lpszProxy, &read.proxy),
                              std::make_pair(config.lpszProxyBypass, &read.bypass),
                              std::make_pair(config.lpszAutoConfigUrl, &read.auto_config)}) {
      if (text != nullptr) *into = text;
      if (text != nullptr) GlobalFree(text);
    }
    return read;
  }();
  return settings;
}

// The access type of WinHTTP that chooses as the system does (Windows 8.1 and later).
constexpr DWORD kAutomaticProxy = 4;  // WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY

// True when the sessions ask the Internet settings' auto-config script per request.
bool g_asks_auto_config = false;

}  // namespace

HINTERNET open_session(bool asynchronous) {
  if (!winhttp().loaded) return nullptr;
  const DWORD flags = asynchronous ? WINHTTP_FLAG_ASYNC : 0;
  const InternetSettings& user = internet_settings();
  HINTERNET session = nullptr;
  if (!user.proxy.empty()) {
    session = winhttp().WinHttpOpen(
        kUserAgent, WINHTTP_ACCESS_TYPE_NAMED_PROXY, user.proxy.c_str(),
        user.bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : user.bypass.c_str(), flags);
  }
  if (session == nullptr) {
    session = winhttp().WinHttpOpen(kUserAgent, kAutomaticProxy, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, flags);
  }
  if (session == nullptr) {
    // Before Windows 8.1: WinHTTP's own setting, and the user's script where there is one.
    session = winhttp().WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, flags);
    g_asks_auto_config = session != nullptr && user.proxy.empty() && !user.auto_config.empty();
  }
  if (session == nullptr) return nullptr;
  // Neither is a promise: a WinHTTP without them asks for bodies as they are, over HTTP/1.1.
  set_number(session, WINHTTP_OPTION_DECOMPRESSION, WINHTTP_DECOMPRESSION_FLAG_ALL);
  set_number(session, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, WINHTTP_PROTOCOL_FLAG_HTTP2);
  return session;
}

Outcome from_error(DWORD error, const Settings& settings, const WebAddress& url) {
  switch (error) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return host_not_found(shown_host(url.host));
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
    case kOptionRefused:
      return setting_refused();
    default:
      return library_failure("WinHTTP error " + std::to_string(error));
  }
}

Hop::~Hop() {
  close_hop(this);
}

void close_hop(Hop* hop) {
  if (hop->request != nullptr) winhttp().WinHttpCloseHandle(hop->request);
  if (hop->connection != nullptr) winhttp().WinHttpCloseHandle(hop->connection);
  hop->request = hop->connection = nullptr;
}

namespace {

// The proxy that the Internet settings' auto-config script gives `url`, set on `request`; where
// the script cannot be had or run, the request goes as WinHTTP's own setting says. The script is
// asked on a synchronous session of its own.
void use_auto_config(const WebAddress& url, HINTERNET request) {
  static const HINTERNET asking = winhttp().WinHttpOpen(
      kUserAgent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (asking == nullptr) return;
  WINHTTP_AUTOPROXY_OPTIONS options = {};
  options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
  options.lpszAutoConfigUrl = internet_settings().auto_config.c_str();
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO proxy = {};
  const std::wstring address = wide(url.href());
  if (!winhttp().WinHttpGetProxyForUrl(asking, address.c_str(), &options, &proxy)) return;
  winhttp().WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &proxy, sizeof proxy);
  if (proxy.lpszProxy != nullptr) GlobalFree(proxy.lpszProxy);
  if (proxy.lpszProxyBypass != nullptr) GlobalFree(proxy.lpszProxyBypass);
}

}  // namespace

// The fragment is the page's own and never sent: the request names the target alone.
DWORD open_hop(HINTERNET session, const WebAddress& url, int hop, const PreparedRequest& prepared,
               DWORD_PTR context, Hop* opened) {
  const Settings& settings = *prepared.settings;
  const std::wstring host = wide(url.host), target = wide(url.target());
  opened->connection = winhttp().WinHttpConnect(
      session, host.c_str(), static_cast<INTERNET_PORT>(url.effective_port()), 0);
  if (opened->connection == nullptr) return GetLastError();
  opened->request = winhttp().WinHttpOpenRequest(
      opened->connection, L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
      WINHTTP_DEFAULT_ACCEPT_TYPES, url.scheme == "https" ? WINHTTP_FLAG_SECURE : 0);
  if (opened->request == nullptr) return GetLastError();
  if (context != 0 && !winhttp().WinHttpSetOption(opened->request, WINHTTP_OPTION_CONTEXT_VALUE,
                                                  &context, sizeof context)) {
    const DWORD error = GetLastError();
    close_hop(opened);  // the context is not the request's: its callbacks never get it
    return error;
  }
  // Every option carries a promise of the downloader (redirects are followed by the transfer
  // alone, the limits, each download's own): WinHTTP refusing one runs no request.
  const int connect_ms = static_cast<int>(settings.connect_timeout * 1000);
  const int stall_ms = static_cast<int>(settings.stall_timeout * 1000);
  if (!winhttp().WinHttpSetTimeouts(opened->request, connect_ms, connect_ms, stall_ms, stall_ms) ||
      !set_number(opened->request, WINHTTP_OPTION_REDIRECT_POLICY,
                  WINHTTP_OPTION_REDIRECT_POLICY_NEVER) ||
      !set_number(opened->request, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, kMaxHeaderBytes) ||
      !set_number(opened->request, WINHTTP_OPTION_MAX_RESPONSE_DRAIN_SIZE, kMaxHeaderBytes)) {
    return kOptionRefused;
  }
  if (g_asks_auto_config) use_auto_config(url, opened->request);
  const std::string referer = referer_for(settings.has_page ? &settings.page : nullptr, url);
  const Validators none;
  const Validators& conditions = hop == 0 ? prepared.conditions : none;
  std::wstring headers;
  if (!referer.empty()) headers += L"Referer: " + wide(referer) + L"\r\n";
  if (!conditions.etag.empty()) headers += L"If-None-Match: " + wide(conditions.etag) + L"\r\n";
  if (!conditions.last_modified.empty()) {
    headers += L"If-Modified-Since: " + wide(conditions.last_modified) + L"\r\n";
  }
  if (!headers.empty() &&
      !winhttp().WinHttpAddRequestHeaders(opened->request, headers.c_str(), static_cast<DWORD>(-1),
                                          WINHTTP_ADDREQ_FLAG_ADD)) {
    return kOptionRefused;
  }
  return 0;
}

// Redirects are followed by the transfer, so that every hop is held to http and https alike and
// gets the Referer that its own address deserves.
Answer judge_answer(HINTERNET request, int hop, const WebAddress& current,
                    const PreparedRequest& prepared, Reply* reply) {
  Answer answer;
  const DWORD status = query_number(request, WINHTTP_QUERY_STATUS_CODE);
  if (is_redirect(status)) {
    const std::string to = location(request);
    answer.outcome = judge_redirect(status, to);
    if (answer.outcome.ok()) answer.outcome = resolve_location(to, current, &answer.next);
    if (answer.outcome.ok() && hop == kMaxRedirects) answer.outcome = too_many_redirects();
    if (answer.outcome.ok()) answer.kind = Answer::kRedirect;
    return answer;
  }
  reply->final_url = current;
  if (status == 304 && hop == 0 && !prepared.conditions.empty()) {
    reply->unchanged = true;  // asked for: the stored file is current
    answer.kind = Answer::kUnchanged;
    return answer;
  }
  answer.outcome = judge_final_status(status);
  if (!answer.outcome.ok()) return answer;
  reply->validators = {short_header(request, WINHTTP_QUERY_ETAG),
                       short_header(request, WINHTTP_QUERY_LAST_MODIFIED)};
  reply->charset = charset_label(short_header(request, WINHTTP_QUERY_CONTENT_TYPE));
  answer.announced = query_number(request, WINHTTP_QUERY_CONTENT_LENGTH);
  const std::int64_t max_bytes = prepared.settings->max_bytes;
  if (answer.announced > max_bytes) {
    answer.outcome = too_large(max_bytes);
    return answer;
  }
  answer.kind = Answer::kBody;
  return answer;
}

bool over_http2(HINTERNET request) {
  DWORD used = 0, size = sizeof used;
  return winhttp().WinHttpQueryOption(request, WINHTTP_OPTION_HTTP_PROTOCOL_USED, &used, &size) &&
         (used & WINHTTP_PROTOCOL_FLAG_HTTP2) != 0;
}

}  // namespace sd
