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

// The plan's file goes: the keeper holds it open, should it read it.
void remove_plan_file() {
  Plan& plan = pass().plan;
  if (plan.file != nullptr) std::fclose(plan.file);
  plan.file = nullptr;
  if (!plan.path.empty()) platform::remove_private_file(plan.path);
  plan.path.clear();
  plan.noted = false;
}

}  // namespace

void prepare_plan() {
  Plan& plan = pass().plan;
  plan.path = platform::make_private_file();
  plan.file = plan.path.empty() ? nullptr : std::fopen(plan.path.c_str(), "wb");
  if (plan.file == nullptr) remove_plan_file();  // a path only with a file to write
  plan.written = true;
  plan.noted = false;
  plan.writer = {};
}

const std::string& plan_path() {
  return pass().plan.path;
}

void plan_handed_with_page() {
  pass().plan.given = true;
}

void start_plan() {
  Plan& plan = pass().plan;
  // Records of an earlier start (a plan made as the page came, which does not hold for the
  // page stored) are no part of this one.
  if (plan.noted) remove_plan_file();
  if (plan.path.empty()) prepare_plan();
  plan.writer = {};
  plan.replaced = use_runner({nullptr, false, note});
  plan.noting = true;
}

void flush_plan() {
  Plan& plan = pass().plan;
  if (plan.file != nullptr) plan.written = std::fflush(plan.file) == 0 && plan.written;
}

void stop_noting() {
  Plan& plan = pass().plan;
  if (plan.noting) use_runner(plan.replaced);
  plan.noting = false;
}

void give_plan() {
  Plan& plan = pass().plan;
  stop_noting();
  if (plan.file != nullptr) {
    std::string end;
    sd::encode_plan_end(&end);
    plan.written = std::fwrite(end.data(), 1, end.size(), plan.file) == end.size() && plan.written;
    plan.written = std::fclose(plan.file) == 0 && plan.written;
    plan.file = nullptr;
    // The keeper holds the file open as it reads on: it may be removed at once. One that reads it
    // as it grew reads on to its end.
    if (plan.given || (plan.written && plan.noted)) {
      hand_over(plan.path);
      plan.given = true;
    }
  }
  remove_plan_file();
}

void end_plan() {
  Plan& plan = pass().plan;
  stop_noting();
  remove_plan_file();
  if (!plan.given) return;
  hand_over_nothing();
  plan.given = false;
}

void connect_to_page() {
  if (look_ahead_wanted()) call_keeper(sd::kConnectArgument, {{sd::kConnectAddressSetting, n}});
}
