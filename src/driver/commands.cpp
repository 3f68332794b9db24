#include "driver/commands.h"

#include <cstdio>
#include <string>

#include "common/buffers.h"
#include "common/command_line.h"
#include "common/sd_contract.h"

namespace {

CommandRunner g_runner = platform::run_command;

std::string g_page_address;
std::string g_keeper;  // the keeper's socket; empty without one

void build(const char* address, const char* folder, const char* name) {
  CommandLineWriter line(m, N);
  line.plain(a);
  line.argument(address);
  line.plain(" ");
  line.argument(folder, name);
  line.finish();
}

std::string read_file(const std::string& path) {
  std::string text;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
    std::fclose(file);
  }
  return text;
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

int run_m(const platform::Environment& given) {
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
  const std::string final_address = read_file(result);  // empty when no file could be made
  std::remove(result.c_str());
  // A page that was not stored has no pictures to crawl, and the page file may be an old one.
  if (status != 0) return false;
  if (!final_address.empty()) g_page_address = final_address;
  return true;
}

const std::string& page_address() {
  return g_page_address;
}
