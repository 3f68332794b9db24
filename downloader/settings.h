#pragma once
// The downloader's settings, from its own environment variables. The crawler sets SD_PAGE_URL
// for the pictures of a page; the others are there for tests and for people who need them.

#include <cstdint>
#include <string>

namespace sd {

struct Settings {
  /// SD_PAGE_URL: the page the address comes from; relative addresses are resolved against it
  /// and it is sent as the Referer. Empty for the page itself.
  std::string page_url;
  /// SD_CONNECT_TIMEOUT: seconds to wait for a connection.
  double connect_timeout = 20;
  /// SD_STALL_TIMEOUT: the transfer is given up when nothing arrives for this many seconds.
  long stall_timeout = 30;
  /// SD_MAX_TIME: seconds a whole transfer may take.
  double max_time = 900;
  /// SD_MAX_BYTES: the largest resource stored.
  std::int64_t max_bytes = std::int64_t{512} << 20;
  /// SD_CA_FILE (a bundle) or SD_CA_PATH (a hashed folder): certificate authorities to trust
  /// instead of the system's folder of them.
  std::string ca_file, ca_path;
};

Settings read_settings();

}  // namespace sd
