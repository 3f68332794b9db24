/*
 * Starts from the defaults in Settings and lets each environment variable that is set replace its
 * own field, so a bad number costs only that one setting and is not reported.
 */
#include "settings.h"

#include <cstdlib>

#include "common/sd_contract.h"

namespace sd {

namespace {

// Leaves the default in `value` unless the whole text is a number above zero: "12x" stops strtod
// at the "x" and is ignored, as are "0" and "-5". For whole-number fields 2.9 becomes 2.
template <typename T>
void number(const char* name, T& value) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return;
  char* end = nullptr;
  const double parsed = std::strtod(text, &end);
  if (*end == '\0' && parsed > 0) value = static_cast<T>(parsed);
}

void text(const char* name, std::string& value) {
  const char* found = std::getenv(name);
  if (found != nullptr) value = found;
}

}  // namespace

Settings read_settings() {
  Settings settings;
  text(kPageUrlSetting, settings.page_url);
  text(kResultFileSetting, settings.result_file);
  number(kConnectTimeoutSetting, settings.connect_timeout);
  number(kStallTimeoutSetting, settings.stall_timeout);
  number(kMaxTimeSetting, settings.max_time);
  number(kMaxBytesSetting, settings.max_bytes);
  text(kCaFileSetting, settings.ca_file);
  text(kCaPathSetting, settings.ca_path);
  return settings;
}

}  // namespace sd
