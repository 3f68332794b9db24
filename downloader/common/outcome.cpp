/*
 * Writes the failure or usage line to standard error and returns the matching status, so a caller
 * can pass the result straight on; success prints nothing.
 */
#include "common/outcome.h"

#include <cstdio>

namespace sd {

std::string printable(const std::string& text) {
  std::string shown;
  // Read as unsigned, bytes from 0x80 up are not taken for controls and pass unchanged, while a
  // tab becomes \x09.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      shown += escaped;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

int report(const Outcome& outcome, const std::string& address) {
  if (outcome.ok()) return kOk;
  if (address.empty()) {
    std::fprintf(stderr, "sd.exe: %s\n", printable(outcome.reason).c_str());
  } else {
    std::fprintf(stderr, "sd.exe: %s: %s\n", printable(address).c_str(),
                 printable(outcome.reason).c_str());
  }
  return outcome.status;
}

int usage() {
  std::fputs("usage: sd.exe ADDRESS DESTINATION\n", stderr);
  return kUsage;
}

}  // namespace sd
