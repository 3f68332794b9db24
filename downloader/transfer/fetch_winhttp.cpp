// One http or https transfer with WinHTTP, Windows' own HTTP client: handed over from the
// look-ahead when it made exactly this request, otherwise made here, one request at a time.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "transfer/failures.h"
#include "transfer/fetch.h"
#include "transfer/look_ahead_winhttp.h"
#include "transfer/progress.h"
#include "transfer/winhttp.h"

namespace sd {

Outcome fetch(const PreparedRequest& request, const Watch& watch, OutputFile& output,
              Reply* reply) {
  Outcome served;
  if (serve_from_look_ahead(request, watch, output, reply, &served)) return served;
  const Settings& settings = *request.settings;
  // One session for the process's life: WinHTTP keeps the connections of a session open
  // between its requests, so that the keeper's downloads from one host share one.
  if (!winhttp().loaded) return library_failure("WinHTTP could not be loaded");
  static const HINTERNET session = open_session(false);
  if (session == nullptr) return from_error(GetLastError(), settings, request.url);

  WebAddress current = request.url;
  Hop hop;
  Answer answer;
  for (int number = 0;; ++number) {
    if (watch.abandoned()) return given_up();
    close_hop(&hop);
    DWORD error = open_hop(session, current, number, request, 0, &hop);
    if (error == 0 && (!winhttp().WinHttpSendRequest(hop.request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                                     WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
                       !winhttp().WinHttpReceiveResponse(hop.request, nullptr))) {
      error = GetLastError();
    }
    if (error != 0) return from_error(error, settings, current);
    answer = judge_answer(hop.request, number, current, request, reply);
    if (answer.kind != Answer::kRedirect) break;
    current = answer.next;
  }
  if (answer.kind == Answer::kFailed) return answer.outcome;
  if (answer.kind == Answer::kUnchanged) return {};
  output.start_copy(reply->final_url.href(), reply->charset);

  Progress progress(output.file_name());
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(static_cast<std::int64_t>(settings.max_time * 1000));
  std::int64_t received = 0;
  char buffer[64 * 1024];
  for (;;) {
    // A download given up is seen between reads (a read waits at most the stall time).
    if (watch.abandoned()) return given_up();
    // What has come is read as it comes (a read of a whole buffer waits for the buffer's worth):
    // a page is planned as it arrives.
    DWORD available = 0, got = 0;
    if (!winhttp().WinHttpQueryDataAvailable(hop.request, &available) ||
        (available > 0 &&
         !winhttp().WinHttpReadData(hop.request, buffer, std::min<DWORD>(available, sizeof buffer),
                                    &got))) {
      return from_error(GetLastError(), settings, current);
    }
    if (got == 0) break;
    received += got;
    if (received > settings.max_bytes) return too_large(settings.max_bytes);
    if (!output.write(buffer, got)) return output.write_failure();
    progress.update(answer.announced, received);
    if (std::chrono::steady_clock::now() > deadline) return timed_out();
  }
  if (answer.announced > 0 && received < answer.announced) return closed_early();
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

// The Windows keeper waits on its pipe, never on descriptors: WinHTTP's own threads carry the
// fetches ahead.
void wait_looking_ahead(pollfd*, int, int) {}

}  // namespace sd
