#pragma once
// The worker: the downloads of sd.exe, done in this process.

namespace sd {

/// Does one download: the two arguments of sd.exe. Returns its exit status.
int download(const char* address, const char* destination);

/// The worker's program: `ADDRESS DESTINATION` is one download, `--keep` the keeper's loop
/// (keeper/serve.h). Returns the exit status.
int worker_main(int argc, char** argv);

}  // namespace sd
