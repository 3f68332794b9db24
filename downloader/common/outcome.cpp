/*
 * Turns an outcome into one line of text and an exit status. Both report and usage write through
 * one replaceable function pointer, standard error by default, so a writer set beforehand gets
 * their lines.
 */
#include "common/outcome.h"

#include <cstdio>

namespace sd {

std::string printable(const std::string& text) {
  std::string shown;
  for (unsigned char c : text) {
    // c is unsigned, so bytes from 0x80 up, as in UTF-8 letters, pass unchanged, while ESC becomes
    // the four characters \x1B.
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

namespace {

void write_bytes(const std::string& line) {
  std::fputs(line.c_str(), stderr);
}

LineWriter g_write_reason = write_bytes;

}  // namespace

void write_reasons_with(LineWriter writer) {
  g_write_reason = writer;
}

int report(const Outcome& outcome, const std::string& address) {
  if (outcome.ok()) return kOk;
  if (address.empty()) {
    g_write_reason("sd.exe: " + printable(outcome.reason) + "\n");
  } else {
    g_write_reason("sd.exe: " + printable(address) + ": " + printable(outcome.reason) + "\n");
  }
  return outcome.status;
}

int usage() {
  g_write_reason("usage: sd.exe ADDRESS DESTINATION\n");
  return kUsage;
}

}  // namespace sd
