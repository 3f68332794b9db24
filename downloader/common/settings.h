#pragma once
// The downloader's settings, from the environment variables named in contract/sd_contract.h
// (worker/read_settings.h reads them).

#include <cstdint>
#include <string>

#include "common/web_address.h"

namespace sd {

struct Settings {
  /// The page the address comes from, in parts, when there is one (none for the page itself).
  bool has_page = false;
  WebAddress page;
  /// Where to write the final address of a stored resource; empty for nowhere.
  std::string result_file;
  double connect_timeout = 20;  // seconds
  double stall_timeout = 30;    // seconds
  double max_time = 900;        // seconds
  std::int64_t max_bytes = std::int64_t{512} << 20;
  std::string ca_file, ca_path;
  /// A destination stored from another address is kept (kOtherFile).
  bool keep_other_files = false;
};

}  // namespace sd
