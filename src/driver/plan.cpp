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

// The plan of this pass.
struct Plan {
  std::string records;    // noted so far
  sd::PlanWriter writer;  // writes them
  Runner replaced;        // the runner the plan stands in for
  bool given = false;     // the keeper holds a plan of this pass
};
Plan g_plan;

int note(const char* line, const platform::Environment& given) {
  const std::vector<std::string> args = split_command_line(line);
  if (args.size() != 3) return sd::kOk;
  sd::DownloadRecord record{args[1], args[2], {}};
  // The keeper's own address is the run's business, not the download's.
  for (const auto& setting : given) {
    if (setting.first != sd::kKeeperSetting) record.settings.push_back(setting);
  }
  g_plan.writer.add(record, &g_plan.records);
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
  g_plan.records.clear();
  g_plan.writer = {};
  g_plan.replaced = use_runner({note, false});
}

void give_plan() {
  use_runner(g_plan.replaced);
  if (g_plan.records.empty()) return;
  hand_over(g_plan.records);
  g_plan.given = true;
}

void end_plan() {
  if (!g_plan.given) return;
  hand_over(std::string());  // an empty plan: whatever was not claimed is dropped
  g_plan.given = false;
}
