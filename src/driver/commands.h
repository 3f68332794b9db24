#pragma once
// The download commands: the downloader `sd.exe` is started with exactly two arguments, the
// address to fetch and the destination relative to the working directory; everything else that
// passes between the two programs is in contract/sd_contract.h.

#include <string>

#include "platform/platform.h"

/// Builds into `m` the command that downloads the page address `n` into the page file `f`.
/// A command that would not fit leaves `m` empty.
void pre();

/// Builds into `m` the command that downloads the picture address `s` into "pictures/" + `l`.
/// A command that would not fit leaves `m` empty.
void merge();

/// Runs a command line with settings added to its environment and returns its exit status, or
/// platform::kNotStarted.
using CommandRunner = int (*)(const char* line, const platform::Environment& settings);

/// One download of the pass, as the command in `m` was built for it (pre, merge): the address and
/// the destination that the downloader is given.
struct Download {
  std::string address;
  std::string destination;
};

/// Takes a download of the pass, with the settings it is given, instead of running its command.
using DownloadTaker = int (*)(const Download& download, const platform::Environment& settings);

/// How the downloads of a pass are run, and whether the pass shows anything: a crawl runs their
/// commands and prints its report lines; the plan (driver/plan.h) takes each download as it is,
/// notes it and shows nothing, as a build tool's dry run receives the edge it would run.
struct Runner {
  CommandRunner run;  // nullptr: the platform's command interpreter
  bool shows;
  DownloadTaker take = nullptr;  // with one, a download's command is not run
};

/// Replaces the runner; returns the one it replaced.
Runner use_runner(const Runner& runner);

/// Replaces the way commands are run, for a pass that shows itself (tests and the fuzzer check
/// commands instead). nullptr puts back the platform's command interpreter.
void use_command_runner(CommandRunner runner);

/// True when the pass shows what it does (its report lines and its messages).
bool pass_shows();

/// Runs a command line through the runner with `settings` (contract/sd_contract.h) and the
/// keeper's address in its environment, and waits for it. Returns the exit status, or
/// platform::kNotStarted.
int run_line(const char* line, const platform::Environment& settings);

/// Runs the command in `m` as run_line does; an empty `m` (a command that did not fit) is
/// reported on standard error, when the pass shows itself, and not run.
int run_m(const platform::Environment& settings);

/// Starts the command in `m` as run_m runs it, without waiting for it (platform::command_ended
/// tells its end, kNotStarted for one that could not start): only with the platform's own
/// runner, and a command that fits. False otherwise, with nothing done: then run_m runs it.
bool start_m(const platform::Environment& settings);
