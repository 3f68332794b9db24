/*
 * Reads environment variables into the settings table, each text at its name's index.
 */
#include "common/request.h"

#include <cstdlib>

namespace sd {

std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  // getenv returns null for an unset variable, and no std::string may be built from null.
  return value != nullptr ? value : "";
}

SettingTexts settings_from_environment() {
  SettingTexts texts;
  for (int i = 0; i < kSettingCount; ++i) texts[i] = environment_value(kSettingNames[i]);
  return texts;
}

}  // namespace sd
