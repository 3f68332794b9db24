/*
 * Fills a Settings from environment variables, leaving a field at its default when its variable is
 * unset or empty. The numbers and the page address are checked before they are stored, and the
 * first refusal in the list's order is what the caller gets. After a refusal the Settings may be
 * partly filled.
 */
#include "worker/read_settings.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "address/address.h"
#include "sd_contract.h"

namespace sd {

namespace {

// Empty counts as unset, which lets the crawler blank an inherited page address by passing "".
const char* value_of(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

Outcome bad(const char* name, const std::string& text, const std::string& why) {
  return {kUsage, std::string("bad setting ") + name + "=" + text + ": " + why};
}

// A number of whole units at least 1 (a second, a byte) and at most `most`.
template <typename T>
Outcome number(const char* name, double most, T* value) {
  const char* text = value_of(name);
  if (text == nullptr) return {};
  char* end = nullptr;
  const double parsed = std::strtod(text, &end);
  // Text without a number leaves `end` at its start and "5s" leaves it at the s, so both are
  // refused. "inf" and "nan" do parse, hence the test for finite. The range is checked before the
  // cast, which is undefined for a value the type cannot hold.
  if (*end != '\0' || !std::isfinite(parsed) || parsed < 1 || parsed > most) {
    char range[64];
    std::snprintf(range, sizeof range, "a number from 1 to %.0f is needed", most);
    return bad(name, text, range);
  }
  *value = static_cast<T>(parsed);
  return {};
}

void text(const char* name, std::string* value) {
  if (const char* found = value_of(name)) *value = found;
}

Outcome page_address(Settings* settings) {
  const char* text = value_of(kPageUrlSetting);
  if (text == nullptr) return {};
  for (const char* c = text; *c != '\0'; ++c) {
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) {
      return bad(kPageUrlSetting, text, "an address holds no control byte");
    }
  }
  const Outcome resolved = resolve_address(text, nullptr, &settings->page);
  if (!resolved.ok()) return bad(kPageUrlSetting, text, resolved.reason);
  // Set only once the address has resolved, as readers of `page` go by this flag.
  settings->has_page = true;
  return {};
}

}  // namespace

Outcome read_settings(Settings* settings) {
  constexpr double kDay = 24 * 60 * 60;
  // The braces run all five readers, left to right, before the loop looks at the first outcome.
  for (Outcome outcome :
       {page_address(settings), number(kConnectTimeoutSetting, kDay, &settings->connect_timeout),
        number(kStallTimeoutSetting, kDay, &settings->stall_timeout),
        number(kMaxTimeSetting, 30 * kDay, &settings->max_time),
        number(kMaxBytesSetting, 0x1p62, &settings->max_bytes)}) {
    if (!outcome.ok()) return outcome;
  }
  text(kResultFileSetting, &settings->result_file);
  text(kCaFileSetting, &settings->ca_file);
  text(kCaPathSetting, &settings->ca_path);
  if (const char* keep = value_of(kKeepOtherFilesSetting)) {
    if (std::string(keep) != "1")
      return bad(kKeepOtherFilesSetting, keep, "1 or nothing is needed");
    settings->keep_other_files = true;
  }
  return {};
}

}  // namespace sd
