/*
 * Sorts HTTP statuses, redirects and exceeded limits into an Outcome, where an empty one means
 * success and the others pair a code with the text of the reason; no state is kept between calls.
 */
#include "reply.h"

#include <cstdio>

namespace sd {

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// 204, 206 and 304 reach the last line: they are no errors, yet hold no whole picture.
Outcome judge_final_status(long status) {
  if (status == 200 || status == 203) return {};
  if (status >= 400) return {kHttpError, "HTTP status " + std::to_string(status)};
  return {kNoPicture, "no picture in the reply: HTTP status " + std::to_string(status)};
}

Outcome judge_redirect(long status, const std::string& location) {
  if (location.empty()) {
    return {kNoPicture, "no picture in the reply: HTTP status " + std::to_string(status) +
                            " without a Location"};
  }
  return {};
}

Outcome stalled(double seconds) {
  char text[80];
  std::snprintf(text, sizeof text, "timed out: nothing arrived for %g s", seconds);
  return {kTimedOut, text};
}

Outcome too_large(std::int64_t max_bytes) {
  return {kTooLarge, "too large: over " + std::to_string(max_bytes) + " bytes"};
}

}  // namespace sd
