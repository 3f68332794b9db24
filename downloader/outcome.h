#pragma once
// How a download ends: the exit status (listed in common/sd_contract.h) and the one line that
// tells the user why.

#include <string>

#include "common/sd_contract.h"

namespace sd {

struct Outcome {
  Status status = kOk;  // kOk: nothing has failed
  std::string reason;   // empty for kOk

  bool ok() const { return status == kOk; }
};

/// Prints "sd.exe: ADDRESS: REASON" on standard error and returns the status.
int report(const Outcome& outcome, const std::string& address);

}  // namespace sd
