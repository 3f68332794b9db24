#pragma once
// A one-line progress display on standard error for transfers that take more than a second,
// when standard error is a terminal; cleared when the transfer ends.

#include <chrono>
#include <cstdint>
#include <string>

#include "common/web_address.h"

namespace sd {

class Progress {
 public:
  /// For a transfer of `url`, shown without its user information and fragment.
  explicit Progress(const WebAddress& url);
  ~Progress();
  void update(std::int64_t total, std::int64_t now);

 private:
  std::string url_;
  std::size_t name_;  // where the file name begins in url_, with its '/'; kept whole
  bool terminal_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_, last_;
};

}  // namespace sd
