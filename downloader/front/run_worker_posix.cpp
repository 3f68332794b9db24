// The worker is the program sd-fetch beside sd.exe: the front, which loads no transfer library,
// becomes it.

#include <errno.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "front/run_worker.h"

namespace sd {

std::string run_worker(char** argv) {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return std::strerror(errno);
  path[length] = '\0';
  char* slash = std::strrchr(path, '/');
  const std::string worker =
      std::string(path, slash == nullptr ? 0 : slash + 1 - path) + "sd-fetch";
  argv[0] = const_cast<char*>(worker.c_str());
  execv(worker.c_str(), argv);
  return worker + ": " + std::strerror(errno);
}

}  // namespace sd
