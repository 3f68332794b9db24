#include "driver/keeper.h"

#include "common/buffers.h"
#include "driver/settings_check.h"
#include "driver/state.h"
#include "platform/platform.h"

void start_keeper() {
  std::string program = a;
  program.pop_back();  // the blank after the name
  run().keeper = platform::start_keeper(program);
}

const std::string& keeper_address() {
  // A downloader that refused to keep has ended: downloads then look for no keeper.
  if (!run().keeper.empty() && !platform::keeper_running()) run().keeper.clear();
  return run().keeper;
}

bool look_ahead_wanted() {
  return look_ahead_setting() && !keeper_address().empty();
}
