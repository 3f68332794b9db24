#include "common/settings.h"

namespace sd {

int setting_index(const std::string& name) {
  for (int i = 0; i < kSettingCount; ++i) {
    if (name == kSettingNames[i]) return i;
  }
  return kSettingCount;
}

const std::string& Settings::proxy_for(const std::string& scheme) const {
  const std::string& own = scheme == "https" ? https_proxy : http_proxy;
  return own.empty() ? all_proxy : own;
}

}  // namespace sd
