#include "driver/plan.h"

#include <cstdio>
#include <string>
#include <vector>

#include "common/buffers.h"
#include "common/command_line.h"
#include "driver/commands.h"
#include "sd_contract.h"
#include "sd_plan.h"

namespace {

std::string g_plan;         // the records noted in this pass
sd::PlanWriter g_writer;    // writes them
Runner g_replaced;          // the runner the plan stands in for
bool g_plan_given = false;  // the keeper holds a plan of this pass

int note(const char* line, const platform::Environment& given) {
  const std::vector<std::string> args = split_command_line(line);
  if (args.size() != 3) return sd::kOk;
  sd::DownloadRecord record{args[1], args[2], {}};
  // The keeper's own address is the run's business, not the download's.
  for (const auto& setting : given) {
    if (setting.first != sd::kKeeperSetting) record.settings.push_back(setting);
  }
  g_writer.add(record, &g_plan);
  return sd::kOk;
}

// Hands the keeper `plan` through `sd.exe --look-ahead`.
void hand_over(const std::string& plan) {
  const std::string path = platform::make_private_file();
  if (path.empty()) return;
  bool written = false;
  if (FILE* file = std::fopen(path.c_str(), "wb")) {
    written = std::fwrite(plan.data(), 1, plan.size(), file) == plan.size();
    written = std::fclose(file) == 0 && written;
  }
  char line[1024];
  CommandLineWriter command(line, sizeof line);
  command.plain(a);
  command.plain(sd::kLookAheadArgument);
  if (written && command.finish()) run_line(line, {{sd::kLookAheadPlanSetting, path}});
  platform::remove_private_file(path);
}

}  // namespace

void start_plan() {
  g_plan.clear();
  g_writer = {};
  g_replaced = use_runner({note, false});
}

void give_plan() {
  use_runner(g_replaced);
  if (g_plan.empty()) return;
  hand_over(g_plan);
  g_plan_given = true;
}

void end_plan() {
  if (!g_plan_given) return;
  hand_over(std::string());  // an empty plan: whatever was not claimed is dropped
  g_plan_given = false;
}
