#include "driver/keeper.h"

#include "common/buffers.h"
#include "driver/settings_check.h"
#include "platform/platform.h"

namespace {

std::string g_keeper;  // the keeper's socket; empty without one

}  // namespace

void start_keeper() {
  std::string program = a;
  program.pop_back();  // the blank after the name
  g_keeper = platform::start_keeper(program);
}

const std::string& keeper_address() {
  // A downloader that refused to keep has ended: downloads then look for no keeper.
  if (!g_keeper.empty() && !platform::keeper_running()) g_keeper.clear();
  return g_keeper;
}

bool look_ahead_wanted() {
  return look_ahead_setting() && !keeper_address().empty();
}
