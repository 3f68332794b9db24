// The Windows sd.exe is one program: its worker runs in the front's process.

#include <cstdlib>

#include "front/run_worker.h"
#include "worker/download.h"

namespace sd {

std::string run_worker(char** argv) {
  int count = 0;
  while (argv[count] != nullptr) ++count;
  std::exit(worker_main(count, argv));
}

}  // namespace sd
