// The Windows form has no keeper: every sd.exe run does its own transfer, and a crawler on
// Windows starts none.

#include <cstdio>
#include <string>

#include "keeper/serve.h"
#include "sd_contract.h"

namespace sd {

int serve_downloads(Download) {
  std::fputs("sd.exe: --keep: there is no keeper on Windows\n", stderr);
  return kUsage;
}

void note_temporary(const std::string&) {}

bool download_abandoned() {
  return false;
}

}  // namespace sd
