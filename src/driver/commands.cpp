#include "driver/commands.h"

#include <cstdio>
#include <string>

#include "common/buffers.h"
#include "common/command_line.h"
#include "platform/platform.h"

namespace {

CommandRunner g_runner = platform::run_command;

// The downloader resolves relative picture addresses against this page address and sends it as
// the Referer.
constexpr char kPageAddressSetting[] = "SD_PAGE_URL";

void build(const char* address, const char* folder, const char* name) {
  CommandLineWriter line(m, N);
  line.plain(a);
  line.argument(address);
  line.plain(" ");
  line.argument(folder, name);
  line.finish();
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

int run_m() {
  if (m[0] == '\0') {
    std::fflush(stdout);
    std::fprintf(stderr, "sd.exe: the download command would be longer than %zu bytes; not run\n",
                 N - 1);
    return platform::kNotStarted;
  }
  return g_runner(m);
}

bool download_page() {
  pre();
  platform::set_environment(kPageAddressSetting, nullptr);
  // A page that was not stored has no pictures to crawl, and the page file may be an old one.
  if (run_m() != 0) return false;
  const std::string from = platform::downloaded_from(f);
  platform::set_environment(kPageAddressSetting, from.empty() ? n : from.c_str());
  return true;
}
