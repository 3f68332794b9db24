#include "driver/commands.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/buffers.h"
#include "common/command_line.h"
#include "sd_contract.h"

namespace {

CommandRunner g_runner = platform::run_command;

std::string g_page_address;
PageEncoding g_page_encoding;
std::string g_keeper;  // the keeper's socket; empty without one

// The plan of this pass (contract/sd_contract.h, look-ahead): while planning, downloads are
// noted in it instead of run.
bool g_planning = false;
std::string g_plan;
bool g_plan_given = false;  // the keeper holds a plan of this pass

int note_in_plan(const char* line, const platform::Environment& settings) {
  const std::vector<std::string> args = split_command_line(line);
  if (args.size() != 3) return sd::kOk;
  for (std::size_t i = 1; i < 3; ++i) g_plan.append(args[i]).push_back('\0');
  for (const auto& [name, value] : settings) g_plan.append(name + "=" + value).push_back('\0');
  g_plan.push_back('\0');
  return sd::kOk;
}

// Hands the keeper `plan` through `sd.exe --look-ahead`.
void give_plan(const std::string& plan) {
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
  if (written && command.finish()) {
    g_runner(line, {{sd::kKeeperSetting, g_keeper}, {sd::kLookAheadPlanSetting, path}});
  }
  platform::remove_private_file(path);
}

void build(const char* address, const char* folder, const char* name) {
  CommandLineWriter line(m, N);
  line.plain(a);
  line.argument(address);
  line.plain(" ");
  line.argument(folder, name);
  line.finish();
}

// The first `limit` bytes of a file (all of a small one); empty when it cannot be read.
std::string read_file(const std::string& path, std::size_t limit) {
  std::string text;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char chunk[4096];
    std::size_t got;
    while (text.size() < limit && (got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
      text.append(chunk, got);
    }
    std::fclose(file);
  }
  return text.substr(0, limit);
}

}  // namespace

void pre() {
  build(n, "", f);
}

void merge() {
  build(s, b, l);
}

void use_command_runner(CommandRunner runner) {
  g_runner = runner != nullptr ? runner : platform::run_command;
}

void start_keeper() {
  std::string program = a;
  program.pop_back();  // the blank after the name
  g_keeper = platform::start_keeper(program);
}

bool look_ahead_wanted() {
  const char* setting = std::getenv(sd::kLookAheadSetting);
  return !g_keeper.empty() && platform::keeper_looks_ahead() &&
         (setting == nullptr || std::strcmp(setting, "0") != 0);
}

void begin_plan() {
  g_plan.clear();
  g_planning = true;
}

void give_plan() {
  g_planning = false;
  if (g_plan.empty()) return;
  give_plan(g_plan);
  g_plan_given = true;
}

void end_plan() {
  g_planning = false;
  if (!g_plan_given) return;
  give_plan(std::string());  // an empty plan: whatever was not claimed is dropped
  g_plan_given = false;
}

int run_m(const platform::Environment& given) {
  if (g_planning) return m[0] == '\0' ? platform::kNotStarted : note_in_plan(m, given);
  platform::Environment settings = given;
  // Set even when empty: a keeper named in the crawler's own environment is not this run's.
  settings.emplace_back(sd::kKeeperSetting, g_keeper);
  if (m[0] == '\0') {
    std::fflush(stdout);
    std::fprintf(stderr, "crawler: the download command would be longer than %zu bytes; not run\n",
                 N - 1);
    return platform::kNotStarted;
  }
  return g_runner(m, settings);
}

bool download_page() {
  g_page_address = n;
  pre();
  // The downloader writes the page's final address into a private file of ours: the only record
  // that every file system keeps.
  const std::string result = platform::make_private_file();
  const int status = run_m({{sd::kPageUrlSetting, ""}, {sd::kResultFileSetting, result}});
  const std::string told = read_file(result, 64 * 1024);  // empty when no file could be made
  if (result.empty()) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "crawler: no private file could be made in the folder for temporary files: the "
                 "page's pictures are resolved against the address typed, not where it led\n");
  } else {
    platform::remove_private_file(result);
  }
  g_page_encoding = {};
  // A page that was not stored has no pictures to crawl, and the page file may be an old one.
  if (status != sd::kOk) return false;
  const std::size_t separator = told.find(sd::kResultSeparator);
  const std::string final_address = told.substr(0, separator);
  const std::string label = separator == std::string::npos ? "" : told.substr(separator + 1);
  if (!final_address.empty()) g_page_address = final_address;
  g_page_encoding = page_encoding_of(read_file(f, kPrescanBytes), label);
  return true;
}

const std::string& page_address() {
  return g_page_address;
}

const PageEncoding& page_encoding() {
  return g_page_encoding;
}
