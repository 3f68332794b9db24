#include "driver/settings_check.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/buffers.h"
#include "common/command_line.h"
#include "driver/state.h"
#include "platform/platform.h"
#include "sd_contract.h"

bool check_settings() {
  const char* look_ahead = std::getenv(sd::kLookAheadSetting);
  const std::string value = look_ahead != nullptr ? look_ahead : "";
  bool good = value.empty() || value == "0" || value == "1";
  if (!good) {
    std::fflush(stdout);
    std::fprintf(stderr, "crawler: bad setting %s=%s: 0, 1 or nothing is needed\n",
                 sd::kLookAheadSetting, value.c_str());
  }
  run().look_ahead = value != "0";
  // The downloader reads its own: the ones the crawler gives each download are not the user's.
  char line[1024];
  CommandLineWriter command(line, sizeof line);
  command.plain(a);
  command.plain(sd::kCheckArgument);
  if (command.finish()) {
    const int status = platform::run_command(line, {{sd::kPageUrlSetting, ""},
                                                    {sd::kResultFileSetting, ""},
                                                    {sd::kKeepOtherFilesSetting, ""},
                                                    {sd::kKeeperSetting, ""},
                                                    {sd::kLookAheadPlanSetting, ""},
                                                    {sd::kPageCopySetting, ""}});
    // Only a downloader that knows the check answers this: any other answer is no check.
    good = good && status != sd::kSettingRefused;
  }
  return good;
}

bool look_ahead_setting() {
  return run().look_ahead;
}
