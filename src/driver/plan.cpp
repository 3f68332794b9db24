#include "driver/plan.h"

#include <cstdio>
#include <string>
#include <vector>

#include "common/buffers.h"
#include "common/command_line.h"
#include "driver/commands.h"
#include "driver/keeper.h"
#include "driver/state.h"
#include "sd_contract.h"
#include "sd_plan.h"

namespace {

int note(const Download& download, const platform::Environment& settings) {
  Plan& plan = pass().plan;
  if (plan.file == nullptr) return sd::kOk;
  const sd::DownloadRecord record{download.address, download.destination, settings};
  std::string encoded;
  if (!plan.writer.add(record, &encoded)) return sd::kOk;
  plan.written =
      std::fwrite(encoded.data(), 1, encoded.size(), plan.file) == encoded.size() && plan.written;
  plan.noted = true;
  return sd::kOk;
}

// Runs `sd.exe ARGUMENT`, one of the keeper's calls, with `settings`.
void call_keeper(const char* argument, const platform::Environment& settings) {
  char line[1024];
  CommandLineWriter command(line, sizeof line);
  command.plain(a);
  command.plain(argument);
  if (command.finish()) run_line(line, settings);
}

// Hands the keeper the plan file at `path` through `sd.exe --look-ahead`.
void hand_over(const std::string& path) {
  call_keeper(sd::kLookAheadArgument, {{sd::kLookAheadPlanSetting, path}});
}

// Hands the keeper an empty plan: whatever was not claimed is dropped.
void hand_over_nothing() {
  const std::string path = platform::make_private_file();
  if (path.empty()) return;
  hand_over(path);
  platform::remove_private_file(path);
}

}  // namespace

void start_plan() {
  Plan& plan = pass().plan;
  plan.path = platform::make_private_file();
  plan.file = plan.path.empty() ? nullptr : std::fopen(plan.path.c_str(), "wb");
  plan.written = true;
  plan.noted = false;
  plan.writer = {};
  plan.replaced = use_runner({nullptr, false, note});
}

void give_plan() {
  Plan& plan = pass().plan;
  use_runner(plan.replaced);
  if (plan.file != nullptr) {
    plan.written = std::fclose(plan.file) == 0 && plan.written;
    plan.file = nullptr;
    // The keeper holds the file open as it reads on: it may be removed at once.
    if (plan.written && plan.noted) {
      hand_over(plan.path);
      plan.given = true;
    }
  }
  if (!plan.path.empty()) platform::remove_private_file(plan.path);
  plan.path.clear();
}

void end_plan() {
  Plan& plan = pass().plan;
  if (!plan.given) return;
  hand_over_nothing();
  plan.given = false;
}

void connect_to_page() {
  if (look_ahead_wanted()) call_keeper(sd::kConnectArgument, {{sd::kConnectAddressSetting, n}});
}
