#include "driver/commands.h"

#include <cstdio>
#include <string>

#include "common/buffers.h"
#include "common/command_line.h"
#include "sd_contract.h"

namespace {

CommandRunner g_runner = platform::run_command;

std::string g_page_address;
PageEncoding g_page_encoding;
std::string g_keeper;  // the keeper's socket; empty without one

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
