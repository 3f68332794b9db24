#pragma once
// A one-line progress display on standard error for transfers that take more than a second,
// when standard error is a terminal; cleared when the transfer ends.

#include <chrono>
#include <cstdint>
#include <string>

namespace sd {

class Progress {
 public:
  explicit Progress(const std::string& url);
  ~Progress();
  void update(std::int64_t total, std::int64_t now);

 private:
  std::string url_;
  bool terminal_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_, last_;
};

}  // namespace sd
