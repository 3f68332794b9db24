// sd.exe ADDRESS DESTINATION: fetches one http or https address into one file (what it reads
// besides its arguments, and its exit statuses, are in contract/sd_contract.h).
//
// This is its front: it hands the download to the keeper of the crawler that runs it, when there
// is one, and otherwise becomes the worker, which does the transfer itself (on Linux the program
// sd-fetch, so that the front loads no transfer library). `sd.exe --keep` becomes the keeper;
// `sd.exe --look-ahead` hands the keeper a plan, `sd.exe --connect` a page to connect ahead to; a
// page's download that names a plan hands it over before the page, to be read as it grows.

#include <cstring>
#include <string>

#include "common/outcome.h"
#include "common/request.h"
#include "front/run_worker.h"
#include "keeper/hand_over.h"

int main(int argc, char** argv) {
  const std::string keeper = sd::environment_value(sd::kKeeperSetting);
  if (argc == 3) {
    if (!keeper.empty()) {
      const sd::SettingTexts settings = sd::settings_from_environment();
      const std::string plan = sd::environment_value(sd::kLookAheadPlanSetting);
      if (!plan.empty() && settings[sd::kPageUrl].empty()) {
        // The page's plan, which grows as the page comes: its downloads have the settings of the
        // pictures' own runs, none of the page's result or copy.
        sd::SettingTexts base = settings;
        base[sd::kResultFile].clear();
        base[sd::kPageCopy].clear();
        sd::hand_over(keeper, sd::MessageKind::kGrowingPlan, {plan, "", base});
      }
      const int status =
          sd::hand_over(keeper, sd::MessageKind::kDownload, {argv[1], argv[2], settings});
      if (status >= 0) return status;
    }
  } else if (argc == 2 && std::strcmp(argv[1], sd::kLookAheadArgument) == 0) {
    const std::string plan = sd::environment_value(sd::kLookAheadPlanSetting);
    if (!keeper.empty() && !plan.empty()) {
      sd::hand_over(keeper, sd::MessageKind::kPlan, {plan, "", sd::settings_from_environment()});
    }
    return sd::kOk;
  } else if (argc == 2 && std::strcmp(argv[1], sd::kConnectArgument) == 0) {
    const std::string page = sd::environment_value(sd::kConnectAddressSetting);
    if (!keeper.empty() && !page.empty()) {
      sd::hand_over(keeper, sd::MessageKind::kConnect, {page, "", sd::settings_from_environment()});
    }
    return sd::kOk;
  } else if (argc != 2 || (std::strcmp(argv[1], sd::kKeepArgument) != 0 &&
                           std::strcmp(argv[1], sd::kCheckArgument) != 0)) {
    return sd::usage();
  }
  const std::string reason = sd::run_worker(argv);
  return sd::report({sd::kTransferFailed, "could not start the downloader: " + reason},
                    argc == 3 ? argv[1] : sd::kKeepArgument);
}
