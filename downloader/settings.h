#pragma once
// The downloader's settings, from the environment variables named in common/sd_contract.h.

#include <cstdint>
#include <string>

namespace sd {

struct Settings {
  /// The page the address comes from; empty for the page itself.
  std::string page_url;
  /// Where to write the final address of a stored resource; empty for nowhere.
  std::string result_file;
  double connect_timeout = 20;
  long stall_timeout = 30;
  double max_time = 900;
  std::int64_t max_bytes = std::int64_t{512} << 20;
  std::string ca_file, ca_path;
};

Settings read_settings();

}  // namespace sd
