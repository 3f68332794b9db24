#include "outcome.h"

#include <cstdio>

namespace sd {

namespace {

// The address as shown: control bytes would act on the terminal, so they are shown escaped.
std::string printable(const std::string& address) {
  std::string shown;
  for (unsigned char c : address) {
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

}  // namespace

int report(const Outcome& outcome, const std::string& address) {
  if (!outcome.ok()) {
    std::fprintf(stderr, "sd.exe: %s: %s\n", printable(address).c_str(), outcome.reason.c_str());
  }
  return outcome.status;
}

}  // namespace sd
