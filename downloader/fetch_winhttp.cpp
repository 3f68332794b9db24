// One http or https transfer with WinHTTP, Windows' own HTTP client.

#include <windows.h>
#include <shlwapi.h>
#include <winhttp.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "fetch.h"
#include "progress.h"

namespace sd {

namespace {

constexpr wchar_t kUserAgent[] = L"sd.exe/1.0 (picture crawler; WinHTTP)";
// The longest address handled, as Internet Explorer had it.
constexpr DWORD kMaxAddress = 2084;

// Web addresses here are ASCII: sd.exe percent-encodes every other byte first.
std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }
// Undoes wide for ASCII; a wider character would lose its upper bits.
std::string narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out += static_cast<char>(c);
  return out;
}

// Owns one WinHTTP handle and closes it on every way out of fetch. Copying is barred because two
// owners would close the same handle twice. Locals die in reverse order, so the request closes
// before its connection, and that before the session.
class Handle {
 public:
  explicit Handle(HINTERNET handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr) WinHttpCloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HINTERNET get() const { return handle_; }

 private:
  HINTERNET handle_;
};

// Callers pass GetLastError() directly in the return statement, so it is read before the Handle
// destructors make further calls that could change it.
Outcome from_error(DWORD error, const Settings& settings) {
  switch (error) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return {kNoConnection, "could not connect: host not found"};
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return {kNoConnection, "could not connect"};
    case ERROR_WINHTTP_TIMEOUT:
      return {kTimedOut, "timed out: nothing arrived for " + std::to_string(settings.stall_timeout) + " s"};
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return {kRefused, "refused address: redirected to a scheme other than http and https"};
    case ERROR_WINHTTP_SECURE_FAILURE:
      return {kTransferFailed, "transfer failed: the server's certificate is not trusted"};
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_WINHTTP_INVALID_URL:
      return {kRefused, "refused address: not a web address"};
    default:
      return {kTransferFailed, "transfer failed: WinHTTP error " + std::to_string(error)};
  }
}

// Gives 0 when the header is absent or can't be read as a number, so a Content-Length of 0 also
// stands for an unannounced one.
DWORD query_number(HINTERNET request, DWORD what) {
  DWORD value = 0, size = sizeof value;
  if (!WinHttpQueryHeaders(request, what | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &value, &size, WINHTTP_NO_HEADER_INDEX)) {
    return 0;
  }
  return value;
}

bool set_number(HINTERNET handle, DWORD option, DWORD value) {
  return WinHttpSetOption(handle, option, &value, sizeof value) == TRUE;
}

}  // namespace

bool combine_address(const std::string& base, const std::string& reference, std::string* url) {
  std::string combined = reference;
  if (!base.empty()) {
    char out[kMaxAddress];
    // Goes in as the buffer's size and comes back as the length without the closing null, which is
    // what assign needs. A result too long for the buffer fails instead of being cut.
    DWORD length = sizeof out;
    if (UrlCombineA(base.c_str(), reference.c_str(), out, &length, 0) != S_OK) return false;
    combined.assign(out, length);
  }
  URL_COMPONENTS parts = {};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks WinHttpCrackUrl to point into the string it was given
  // instead of copying. The parts are therefore not null-terminated and last only as long as that
  // string.
  parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwSchemeLength = static_cast<DWORD>(-1);
  const std::wstring check = wide(combined);
  // Serves purely as a check: WinHttpCrackUrl fails for schemes other than http and https, and the
  // caller gets the combined text, not the parts.
  if (!WinHttpCrackUrl(check.c_str(), 0, 0, &parts) || parts.dwHostNameLength == 0) return false;
  *url = combined;
  return true;
}

Outcome fetch(const std::string& url, const Settings& settings, OutputFile& output,
              std::string* final_url) {
  // Must stay alive and unchanged while parts is in use, since its pointers lead into this string.
  const std::wstring address = wide(url);
  URL_COMPONENTS parts = {};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(address.c_str(), 0, 0, &parts)) return from_error(GetLastError(), settings);
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  // The extra part holds the query and fragment together: "/a.png" with "?w=2#top" gives
  // "/a.png?w=2". Without a '#', find returns npos and substr keeps the whole part.
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The fragment is the page's own and never sent.
  path += std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength).substr(
      0, std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength).find(L'#'));

  Handle session(WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0));
  if (session.get() == nullptr) return from_error(GetLastError(), settings);
  const int connect_ms = static_cast<int>(settings.connect_timeout * 1000);
  const int stall_ms = static_cast<int>(settings.stall_timeout * 1000);
  // The connect limit serves for name lookup and connecting, the stall limit for sending and
  // receiving. The latter bounds a single wait, not the transfer, and WinHTTP takes 0 as no limit.
  WinHttpSetTimeouts(session.get(), connect_ms, connect_ms, stall_ms, stall_ms);
  // WinHTTP's default policy does not follow a redirect from https to http; this one does. It is
  // set on the session before the request is opened, so that the request inherits it.
  set_number(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS);
  set_number(session.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, 10);
  set_number(session.get(), WINHTTP_OPTION_DECOMPRESSION, WINHTTP_DECOMPRESSION_FLAG_ALL);

  // Contacts no server yet: an unknown or unreachable host shows up only when the request is sent.
  Handle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (connection.get() == nullptr) return from_error(GetLastError(), settings);
  const std::wstring referer = wide(settings.page_url);
  // The secure flag is what turns TLS on; the port alone, even 443, would not.
  Handle request(WinHttpOpenRequest(
      connection.get(), L"GET", path.c_str(), nullptr,
      settings.page_url.empty() ? WINHTTP_NO_REFERER : referer.c_str(), WINHTTP_DEFAULT_ACCEPT_TYPES,
      parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
  if (request.get() == nullptr) return from_error(GetLastError(), settings);
  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                          0, 0, 0) ||
      !WinHttpReceiveResponse(request.get(), nullptr)) {
    return from_error(GetLastError(), settings);
  }
  // Redirects have been followed by now, so this is the status of the last reply.
  const DWORD status = query_number(request.get(), WINHTTP_QUERY_STATUS_CODE);
  if (status >= 400) return {kHttpError, "HTTP status " + std::to_string(status)};
  const DWORD announced = query_number(request.get(), WINHTTP_QUERY_CONTENT_LENGTH);
  const std::string too_large = "too large: over " + std::to_string(settings.max_bytes) + " bytes";
  // Refuses an announced excess before anything is read; the count in the loop covers replies that
  // announce no length.
  if (announced > settings.max_bytes) return {kTooLarge, too_large};

  Progress progress(url);
  // Bounds the reading loop as a whole. The receive limit starts anew with each read, so a server
  // sending a little at a time would never reach it.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<std::int64_t>(settings.max_time * 1000));
  std::int64_t received = 0;
  char buffer[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!WinHttpReadData(request.get(), buffer, sizeof buffer, &got)) {
      return from_error(GetLastError(), settings);
    }
    // A successful read of 0 bytes is how WinHTTP marks the end of the body.
    if (got == 0) break;
    received += got;
    // Tested before the write, so the output never holds more than max_bytes: with a limit of 100
    // and 90 written, 20 more are refused whole.
    if (received > settings.max_bytes) return {kTooLarge, too_large};
    if (!output.write(buffer, got)) return output.write_failure();
    progress.update(announced, received);
    if (std::chrono::steady_clock::now() > deadline) return {kTimedOut, "timed out"};
  }
  // Runs only when a length was announced: 600 bytes received of 1000 fail, while a reply without
  // a length ends wherever the body does.
  if (announced > 0 && received < announced) {
    return {kTransferFailed, "transfer incomplete: the connection closed early"};
  }
  wchar_t final_address[kMaxAddress];
  // WinHttpQueryOption counts in bytes, 4168 for these 2084 characters, hence the division below.
  // If the query fails, the requested address stands in for the final one.
  DWORD size = sizeof final_address;
  *final_url = WinHttpQueryOption(request.get(), WINHTTP_OPTION_URL, final_address, &size)
                   ? narrow(std::wstring(final_address, size / sizeof(wchar_t)))
                   : url;
  return {};
}

}  // namespace sd
