#pragma once
// The download commands: the downloader `sd.exe` is started with exactly two arguments, the
// address to fetch and the destination relative to the working directory; everything else that
// passes between the two programs is in contract/sd_contract.h.

#include <string>

#include "driver/page_encoding.h"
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

/// Replaces the way commands are run (tests and the fuzzer check them instead). nullptr puts
/// back the platform's command interpreter.
void use_command_runner(CommandRunner runner);

/// Starts the downloader's keeper for the rest of the run (contract/sd_contract.h): from then on,
/// every download is told where it is.
void start_keeper();

/// Look-ahead (contract/sd_contract.h): true when the keeper runs and the user has not turned
/// look-ahead off.
bool look_ahead_wanted();

/// From now on run_m runs nothing: it notes each download in the pass's plan and says it stored
/// it (a command that did not fit says it was not started), until give_plan().
void begin_plan();

/// Hands the plan noted to the keeper, which fetches its downloads ahead; run_m runs commands
/// again.
void give_plan();

/// The pass is over: the keeper drops whatever it fetched ahead and nobody claimed.
void end_plan();

/// Runs the command in `m` with `settings` (contract/sd_contract.h), and the keeper's address, in
/// its environment and waits for it; an empty `m` (a command that did not fit) is reported on
/// standard error and not run. Returns the exit status, or platform::kNotStarted.
int run_m(const platform::Environment& settings);

/// Downloads the page of this pass: builds and runs the page command, and learns from the
/// downloader where the page finally came from and from it and the page what the page's encoding
/// is. True when the downloader stored the page.
bool download_page();

/// The address of this pass's page after its redirects (the typed address when the downloader
/// told none): the page the pictures come from.
const std::string& page_address();

/// The encoding of this pass's page (driver/page_encoding.h).
const PageEncoding& page_encoding();
