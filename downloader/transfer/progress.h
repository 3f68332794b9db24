#pragma once
// A one-line progress display on standard error for transfers that take more than a second,
// when standard error is a terminal, as download tools show one: the file's name, how much of how
// much has come, the rate and the time left; cleared when the transfer ends.

#include <chrono>
#include <cstdint>
#include <string>

namespace sd {

class Progress {
 public:
  /// For a transfer into the file named `name`, as it will be named at its destination, that
  /// began at `began` (earlier than now for a fetch ahead that a run claims): the rate and the
  /// time left are its own. The line shows once this display is a second old.
  explicit Progress(const std::string& name,
                    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now());
  ~Progress();
  void update(std::int64_t total, std::int64_t now);
  /// Clears the line, when it shows, until the next update draws it again.
  void hide();

 private:
  std::string name_;
  bool terminal_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_, last_, began_;
};

}  // namespace sd
