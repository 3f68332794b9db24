#include "driver/plan.h"

#include <cstdio>
#include <string>
#include <vector>

#include "common/buffers.h"
#include "common/command_line.h"
#include "driver/commands.h"
#include "driver/keeper.h"
#include "sd_contract.h"
#include "sd_plan.h"

namespace {

// The plan of this pass, written to its file record by record as the downloads are noted, so
// that a long page's plan is never held whole.
struct Plan {
  std::string path;       // of the plan file; empty when none could be made
  FILE* file = nullptr;   // open while downloads are noted
  bool written = true;    // every record noted is in the file
  bool noted = false;     // a record at least
  sd::PlanWriter writer;  // writes them
  Runner replaced;        // the runner the plan stands in for
  bool given = false;     // the keeper holds a plan of this pass
};
Plan g_plan;

int note(const char* line, const platform::Environment& given) {
  const std::vector<std::string> args = split_command_line(line);
  if (args.size() != 3 || g_plan.file == nullptr) return sd::kOk;
  sd::DownloadRecord record{args[1], args[2], {}};
  // The keeper's own address is the run's business, not the download's.
  for (const auto& setting : given) {
    if (setting.first != sd::kKeeperSetting) record.settings.push_back(setting);
  }
  std::string encoded;
  if (!g_plan.writer.add(record, &encoded)) return sd::kOk;
  g_plan.written = std::fwrite(encoded.data(), 1, encoded.size(), g_plan.file) == encoded.size() &&
                   g_plan.written;
  g_plan.noted = true;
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
  g_plan.path = platform::make_private_file();
  g_plan.file = g_plan.path.empty() ? nullptr : std::fopen(g_plan.path.c_str(), "wb");
  g_plan.written = true;
  g_plan.noted = false;
  g_plan.writer = {};
  g_plan.replaced = use_runner({note, false});
}

void give_plan() {
  use_runner(g_plan.replaced);
  if (g_plan.file != nullptr) {
    g_plan.written = std::fclose(g_plan.file) == 0 && g_plan.written;
    g_plan.file = nullptr;
    // The keeper holds the file open as it reads on: it may be removed at once.
    if (g_plan.written && g_plan.noted) {
      hand_over(g_plan.path);
      g_plan.given = true;
    }
  }
  if (!g_plan.path.empty()) platform::remove_private_file(g_plan.path);
  g_plan.path.clear();
}

void end_plan() {
  if (!g_plan.given) return;
  hand_over_nothing();
  g_plan.given = false;
}

void connect_to_page() {
  if (look_ahead_wanted()) call_keeper(sd::kConnectArgument, {{sd::kConnectAddressSetting, n}});
}
