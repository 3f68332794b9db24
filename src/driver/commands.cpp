/*
 * Builds a download's command into the shared buffer `m`, then runs or starts it through the run's
 * current runner. pre or merge must come before run_m or start_m, which take whatever was built
 * last. An empty `m` marks a command that did not fit, and both refuse it.
 */
#include "driver/commands.h"

#include <cstdio>

#include "common/buffers.h"
#include "common/command_line.h"
#include "driver/keeper.h"
#include "driver/state.h"
#include "sd_contract.h"

namespace {

void build(const char* address, const char* folder, const char* name) {
  CommandLineWriter line(m, N);
  line.plain(a);
  line.argument(address);
  line.plain(" ");
  line.argument(folder, name);
  line.finish();
  pass().download = {address, std::string(folder) + name};
}

}  // namespace

void pre() {
  build(n, "", f);
}

void merge() {
  build(s, b, l);
}

// Passing the returned runner back in restores the earlier one.
Runner use_runner(const Runner& runner) {
  const Runner replaced = run().runner;
  run().runner = {runner.run != nullptr ? runner.run : platform::run_command, runner.shows,
                  runner.take};
  return replaced;
}

void use_command_runner(CommandRunner runner) {
  use_runner({runner, true});
}

bool pass_shows() {
  return run().runner.shows;
}

namespace {

// Set even when empty: a keeper named in the crawler's own environment is not this run's.
platform::Environment with_keeper(const platform::Environment& given) {
  platform::Environment settings = given;
  settings.emplace_back(sd::kKeeperSetting, keeper_address());
  return settings;
}

}  // namespace

int run_line(const char* line, const platform::Environment& given) {
  return run().runner.run(line, with_keeper(given));
}

bool start_m(const platform::Environment& settings) {
  // Starting without waiting bypasses the runner, so it is allowed only where run_m would have
  // used the platform's interpreter anyway.
  if (m[0] == '\0' || run().runner.run != platform::run_command || run().runner.take != nullptr) {
    return false;
  }
  platform::start_command(m, with_keeper(settings));  // one not started ends as kNotStarted
  return true;
}

int run_m(const platform::Environment& settings) {
  if (m[0] == '\0') {
    if (pass_shows()) {
      std::fflush(stdout);
      std::fprintf(
          stderr, "crawler: the download command would be longer than %zu bytes; not run\n", N - 1);
    }
    return platform::kNotStarted;
  }
  // The empty `m` is tested first because build fills `pass().download` even when the line did not
  // fit; a taker therefore never gets a download that could not be run.
  if (run().runner.take != nullptr) return run().runner.take(pass().download, settings);
  return run_line(m, settings);
}
