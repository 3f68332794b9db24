#include "settings.h"

#include <cstdlib>

namespace sd {

namespace {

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
  text("SD_PAGE_URL", settings.page_url);
  number("SD_CONNECT_TIMEOUT", settings.connect_timeout);
  number("SD_STALL_TIMEOUT", settings.stall_timeout);
  number("SD_MAX_TIME", settings.max_time);
  number("SD_MAX_BYTES", settings.max_bytes);
  text("SD_CA_FILE", settings.ca_file);
  text("SD_CA_PATH", settings.ca_path);
  return settings;
}

}  // namespace sd
