#pragma once
// The worker: the downloads of sd.exe, done in this process.

#include "common/request.h"

namespace sd {

/// Does one download. Returns its exit status.
int download(const Request& request);

/// The worker's program: `ADDRESS DESTINATION` is one download, with the settings of this
/// process's environment; `--check` checks those settings alone; `--keep` the keeper's loop
/// (keeper/serve.h). Returns the exit status.
int worker_main(int argc, char** argv);

}  // namespace sd
