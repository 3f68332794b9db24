#pragma once
// How a download ends: the exit status (listed in contract/sd_contract.h) and the one line that
// tells the user why.

#include <string>

#include "sd_contract.h"

namespace sd {

struct Outcome {
  Status status = kOk;  // kOk: nothing has failed
  std::string reason;   // empty for kOk

  bool ok() const { return status == kOk; }
};

/// The text as it may be shown on a terminal: every control byte (0x00 to 0x1F, 0x7F), whatever
/// its source, is written as \xHH, so that nothing printed can act on the terminal or break a line.
std::string printable(const std::string& text);

/// Prints "sd.exe: ADDRESS: REASON" on standard error, both printable, and returns the status.
int report(const Outcome& outcome, const std::string& address);

/// Writes one line, with its line end, on standard error: as bytes unless replaced (on Windows a
/// console is written its characters, platform/terminal.h).
using LineWriter = void (*)(const std::string& line);
void write_reasons_with(LineWriter writer);

/// Prints how sd.exe is called on standard error and returns kUsage.
int usage();

}  // namespace sd
