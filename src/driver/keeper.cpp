#include "driver/keeper.h"

#include <cstdlib>
#include <cstring>

#include "common/buffers.h"
#include "platform/platform.h"
#include "sd_contract.h"

namespace {

std::string g_keeper;  // the keeper's socket; empty without one

}  // namespace

void start_keeper() {
  std::string program = a;
  program.pop_back();  // the blank after the name
  g_keeper = platform::start_keeper(program);
}

const std::string& keeper_address() {
  return g_keeper;
}

bool look_ahead_wanted() {
  const char* setting = std::getenv(sd::kLookAheadSetting);
  return !g_keeper.empty() && platform::keeper_looks_ahead() &&
         (setting == nullptr || std::strcmp(setting, "0") != 0);
}
