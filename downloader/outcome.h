#pragma once
// How a download ends: the exit status of sd.exe for each kind of failure, and the one line that
// tells the user why.
//
//   0  the whole resource is stored at the destination
//   2  wrong number of arguments
//   3  refused address: empty, not a web address, or a scheme other than http and https
//      (also when a redirect leads to one)
//   4  could not connect: the host was not found or refused the connection
//   5  timed out: connecting, or nothing arrived for the stall time, or the whole time ran out
//   6  the server answered with an HTTP status of 400 or above
//   7  too large: over the size cap
//   8  could not write the destination
//   9  the transfer failed otherwise (connection reset, body shorter than announced, too many
//      redirects, TLS failure)

#include <string>

namespace sd {

enum Status {
  kStored = 0,
  kUsage = 2,
  kRefused = 3,
  kNoConnection = 4,
  kTimedOut = 5,
  kHttpError = 6,
  kTooLarge = 7,
  kWriteFailed = 8,
  kTransferFailed = 9,
};

struct Outcome {
  Status status = kStored;
  std::string reason;  // empty for kStored
};

/// Prints "sd.exe: ADDRESS: REASON" on standard error and returns the status.
int report(const Outcome& outcome, const std::string& address);

}  // namespace sd
