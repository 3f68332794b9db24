/*
 * Runs one transfer through libcurl's easy interface and joins addresses with its URL interface.
 * fetch keeps a Transfer on its stack and hands it to both callbacks: on_body counts and writes
 * the body, on_progress watches for silence. A callback can stop libcurl only through its return
 * value, so it first notes the reason in the Transfer, and classify reads those notes ahead of
 * libcurl's own code. The easy handle has to stay open until the status and the final address have
 * been read from it.
 */
#include <curl/curl.h>

#include <chrono>
#include <cstdint>

#include "address.h"
#include "fetch.h"
#include "progress.h"

namespace sd {

namespace {

constexpr char kUserAgent[] = "sd.exe/1.0 (picture crawler; libcurl)";

using Clock = std::chrono::steady_clock;

struct Transfer {
  OutputFile* output;
  const Settings* settings;
  Progress* progress;
  std::int64_t received = 0;
  bool too_large = false;
  bool write_failed = false;
  // The stall watch: when the amount received last changed.
  curl_off_t last_amount = -1;
  Clock::time_point last_change = Clock::now();
  bool stalled = false;
};

size_t on_body(char* data, size_t size, size_t count, void* context) {
  Transfer& transfer = *static_cast<Transfer*>(context);
  const size_t bytes = size * count;
  // Counted before the write, so the chunk that crosses the limit is dropped whole: with max_bytes
  // 100 and 90 received, 20 more make 110 and none of them is written. Exactly 100 still passes.
  transfer.received += static_cast<std::int64_t>(bytes);
  if (transfer.received > transfer.settings->max_bytes) {
    transfer.too_large = true;
    return 0;
  }
  if (!transfer.output->write(data, bytes)) {
    transfer.write_failed = true;
    return 0;
  }
  // libcurl takes a count other than the one it offered as a failed write and ends the transfer,
  // which is what the zeros above rely on.
  return bytes;
}

// Called at least once a second while the transfer runs, whether or not anything arrives.
int on_progress(void* context, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  Transfer& transfer = *static_cast<Transfer*>(context);
  transfer.progress->update(total, now);
  const Clock::time_point time = Clock::now();
  // last_amount starts at -1, so the first call counts as a change even at 0 bytes. A single new
  // byte is enough to restart the watch.
  if (now != transfer.last_amount) {
    transfer.last_amount = now;
    transfer.last_change = time;
  } else if (time - transfer.last_change > std::chrono::seconds(transfer.settings->stall_timeout)) {
    transfer.stalled = true;
    return 1;
  }
  return 0;
}

// A stop by on_body arrives as CURLE_WRITE_ERROR and one by on_progress as
// CURLE_ABORTED_BY_CALLBACK. The switch would report both as general failures, so the flags are
// tested before it.
Outcome classify(CURLcode code, CURL* curl, const Transfer& transfer, const Settings& settings) {
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return {kTooLarge, "too large: over " + std::to_string(settings.max_bytes) + " bytes"};
  }
  if (transfer.write_failed) return transfer.output->write_failure();
  if (transfer.stalled) {
    return {kTimedOut,
            "timed out: nothing arrived for " + std::to_string(settings.stall_timeout) + " s"};
  }
  switch (code) {
    case CURLE_OK:
      return {};
    case CURLE_HTTP_RETURNED_ERROR: {
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      return {kHttpError, "HTTP status " + std::to_string(status)};
    }
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {kRefused, "refused address: redirected to a scheme other than http and https"};
    case CURLE_URL_MALFORMAT:
      return {kRefused, "refused address: not a web address"};
    case CURLE_COULDNT_RESOLVE_HOST:
      return {kNoConnection, "could not connect: host not found"};
    case CURLE_COULDNT_CONNECT:
      return {kNoConnection, "could not connect"};
    // Both the connect limit and the limit on the whole transfer end here.
    case CURLE_OPERATION_TIMEDOUT:
      return {kTimedOut, "timed out"};
    case CURLE_TOO_MANY_REDIRECTS:
      return {kTransferFailed, "too many redirects"};
    case CURLE_PEER_FAILED_VERIFICATION:
      return {kTransferFailed, "transfer failed: the server's certificate is not trusted"};
    case CURLE_PARTIAL_FILE:
      return {kTransferFailed, "transfer incomplete: the connection closed early"};
    default:
      return {kTransferFailed, std::string("transfer failed: ") + curl_easy_strerror(code)};
  }
}

}  // namespace

// Setting a second address on a CURLU that already holds one resolves it against the first:
// "z.png" against a base path of /x/y.html gives /x/z.png. With an empty base the reference must
// be absolute itself. *url is written only on success.
bool combine_address(const std::string& base, const std::string& reference, std::string* url) {
  CURLU* parsed = curl_url();
  bool ok = base.empty() || curl_url_set(parsed, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK;
  ok = ok && curl_url_set(parsed, CURLUPART_URL, reference.c_str(), 0) == CURLUE_OK;
  char* full = nullptr;
  ok = ok && curl_url_get(parsed, CURLUPART_URL, &full, 0) == CURLUE_OK;
  if (ok) *url = full;
  curl_free(full);
  curl_url_cleanup(parsed);
  return ok;
}

Outcome fetch(const std::string& url, const Settings& settings, OutputFile& output,
              std::string* final_url) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return {kTransferFailed, "transfer failed: libcurl did not start"};
  Progress progress(url);
  Transfer transfer{&output, &settings, &progress};

  // Every option carries a promise of the downloader (http and https only, the limits, the
  // trusted authorities): a transfer library that refuses one does not run the transfer.
  bool set = true;
  // The call stands left of &&, so each option is still tried after a refusal and one refusal
  // keeps set false. curl_easy_setopt is variadic and converts nothing: numbers must be passed as
  // long or curl_off_t, hence 1L and the casts.
  const auto option = [&](CURLoption which, auto value) {
    set = curl_easy_setopt(curl, which, value) == CURLE_OK && set;
  };
  option(CURLOPT_URL, url.c_str());
  option(CURLOPT_PROTOCOLS_STR, "http,https");
  option(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  option(CURLOPT_FOLLOWLOCATION, 1L);
  option(CURLOPT_MAXREDIRS, 10L);
  // Turns a status of 400 or more into CURLE_HTTP_RETURNED_ERROR, which classify expects, and
  // keeps the error page out of the output.
  option(CURLOPT_FAILONERROR, 1L);
  option(CURLOPT_ACCEPT_ENCODING, "");
  option(CURLOPT_USERAGENT, kUserAgent);
  option(CURLOPT_NOSIGNAL, 1L);
  // Seconds become whole milliseconds, 20 to 20000. A setting under 0.001 would become 0, which
  // libcurl reads as its default here and as no limit for CURLOPT_TIMEOUT_MS.
  option(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout * 1000));
  option(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.max_time * 1000));
  // Lets libcurl refuse an announced length before any body arrives; the count in on_body covers
  // replies that announce none.
  option(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.max_bytes));
  if (!settings.page_url.empty()) option(CURLOPT_REFERER, settings.page_url.c_str());
  // Certificates are looked up in a hashed folder, one by one as a handshake needs them: a
  // bundle file would be parsed whole at every start, and sd.exe starts once per picture.
  if (!settings.ca_file.empty()) {
    option(CURLOPT_CAINFO, settings.ca_file.c_str());
  } else {
    option(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    if (!settings.ca_path.empty()) option(CURLOPT_CAPATH, settings.ca_path.c_str());
  }
  option(CURLOPT_WRITEFUNCTION, on_body);
  option(CURLOPT_WRITEDATA, &transfer);
  option(CURLOPT_XFERINFOFUNCTION, on_progress);
  option(CURLOPT_XFERINFODATA, &transfer);
  // Progress calls are off by default, and without them the stall watch would not run.
  option(CURLOPT_NOPROGRESS, 0L);
  if (!set) {
    curl_easy_cleanup(curl);
    return {kTransferFailed, "transfer failed: the transfer library refused a setting"};
  }

  const CURLcode code = curl_easy_perform(curl);
  const Outcome outcome = classify(code, curl, transfer, settings);
  char* effective = nullptr;
  // The string belongs to the handle, so it is copied before the cleanup.
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  *final_url = effective != nullptr ? effective : url;
  curl_easy_cleanup(curl);
  return outcome;
}

}  // namespace sd
