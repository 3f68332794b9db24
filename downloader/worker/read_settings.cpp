/*
 * Turns the setting texts into typed fields, checking each text before its value is used. An empty
 * text leaves its field as it was. The first failure comes back as an outcome naming the setting,
 * and by then `settings` may be partly filled, so a caller must drop it.
 */
#include "worker/read_settings.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "address/address.h"
#include "sd_contract.h"
#include "transfer/fetch.h"

namespace sd {

namespace {

Outcome bad(int index, const std::string& text, const std::string& why) {
  return {kUsage, std::string("bad setting ") + kSettingNames[index] + "=" + text + ": " + why};
}

// A number of whole units at least 1 (a second, a byte) and at most `most`.
template <typename T>
Outcome number(const SettingTexts& texts, int index, double most, T* value) {
  const std::string& text = texts[index];
  if (text.empty()) return {};
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  // `end` must have reached the end of the text, so "5s" is refused at the "s". The range check
  // comes before the cast because converting a floating value that does not fit an integer type is
  // undefined.
  if (*end != '\0' || !std::isfinite(parsed) || parsed < 1 || parsed > most) {
    char range[64];
    std::snprintf(range, sizeof range, "a number from 1 to %.0f is needed", most);
    return bad(index, text, range);
  }
  *value = static_cast<T>(parsed);
  return {};
}

Outcome page_address(const SettingTexts& texts, Settings* settings) {
  const std::string& text = texts[kPageUrl];
  if (text.empty()) return {};
  // Unsigned, or bytes from 0x80 up could be negative and pass for control bytes.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return bad(kPageUrl, text, "an address holds no control byte");
  }
  const Outcome resolved = resolve_address(text, nullptr, &settings->page);
  if (!resolved.ok()) return bad(kPageUrl, text, resolved.reason);
  settings->has_page = true;
  return {};
}

}  // namespace

Outcome read_settings(const SettingTexts& texts, Settings* settings) {
  constexpr double kDay = 24 * 60 * 60;
  settings->given = texts;
  // The list is built before the loop starts, so all five readers run, left to right, and the
  // earliest failure listed is the one returned.
  for (Outcome outcome : {page_address(texts, settings),
                          number(texts, kConnectTimeout, kDay, &settings->connect_timeout),
                          number(texts, kStallTimeout, kDay, &settings->stall_timeout),
                          number(texts, kMaxTime, 30 * kDay, &settings->max_time),
                          number(texts, kMaxBytes, 0x1p62, &settings->max_bytes)}) {
    if (!outcome.ok()) return outcome;
  }
  settings->result_file = texts[kResultFile];
  settings->page_copy = texts[kPageCopy];
  settings->ca_file = texts[kCaFile];
  settings->ca_path = texts[kCaPath];
  if (!texts[kKeepOtherFiles].empty()) {
    if (texts[kKeepOtherFiles] != "1") {
      return bad(kKeepOtherFiles, texts[kKeepOtherFiles], "1 or nothing is needed");
    }
    settings->keep_other_files = true;
  }
  settings->http_proxy = read_proxy(texts[kHttpProxy]);
  settings->https_proxy = read_proxy(texts[settings->https_proxy_setting()]);
  settings->all_proxy = read_proxy(texts[settings->all_proxy_setting()]);
  settings->no_proxy = texts[first_given(texts, {kNoProxy, kNoProxyUpper})];
  // Asked last, when every field it may look at has been filled.
  return settings_refused(*settings);
}

}  // namespace sd
