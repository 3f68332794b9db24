#pragma once
// The front becomes the worker, which does the transfer itself.

#include <string>

namespace sd {

/// Runs the worker (worker/download.h) with the same arguments in place of this program: on
/// Linux the program sd-fetch, beside this program's binary, replaces this process; on Windows
/// the worker is in this program. Returns only when it could not, with the reason.
std::string run_worker(char** argv);

}  // namespace sd
