#pragma once
// The settings of one download: the table of every setting a download takes (the contract's, in
// contract/sd_contract.h, and the proxy variables), their texts as given, and what they hold once
// read (worker/read_settings.h reads them).

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "common/web_address.h"
#include "sd_contract.h"

namespace sd {

/// Every setting a download takes, by its place in kSettingNames.
enum SettingIndex {
  kPageUrl,
  kResultFile,
  kPageCopy,
  kConnectTimeout,
  kStallTimeout,
  kMaxTime,
  kMaxBytes,
  kKeepOtherFiles,
  kCaFile,
  kCaPath,
  // The proxy variables, in the names libcurl's tools read them by: http's in lower case alone.
  kHttpProxy,
  kHttpsProxy,
  kHttpsProxyUpper,
  kAllProxy,
  kAllProxyUpper,
  kNoProxy,
  kNoProxyUpper,
  kSettingCount
};

/// The names of the settings, one table: a download reads these and nothing else.
constexpr const char* kSettingNames[kSettingCount] = {kPageUrlSetting,
                                                      kResultFileSetting,
                                                      kPageCopySetting,
                                                      kConnectTimeoutSetting,
                                                      kStallTimeoutSetting,
                                                      kMaxTimeSetting,
                                                      kMaxBytesSetting,
                                                      kKeepOtherFilesSetting,
                                                      kCaFileSetting,
                                                      kCaPathSetting,
                                                      "http_proxy",
                                                      "https_proxy",
                                                      "HTTPS_PROXY",
                                                      "all_proxy",
                                                      "ALL_PROXY",
                                                      "no_proxy",
                                                      "NO_PROXY"};

/// The settings' texts as given, by SettingIndex; empty for a setting not given (an empty value
/// is the same as none).
using SettingTexts = std::array<std::string, kSettingCount>;

/// The place of the setting named `name` in the table; kSettingCount when it is none of them.
int setting_index(const std::string& name);

/// The first of the settings given, in the order of `indexes` (a variable read in either letter
/// case); the first when none is.
int first_given(const SettingTexts& texts, std::initializer_list<int> indexes);

/// A proxy's address read from its setting: "http://" is put before one given without a scheme,
/// as every tool that reads these variables takes it.
std::string read_proxy(const std::string& text);

/// Why `proxy` (as read_proxy reads it) is no proxy's address (a scheme other than http, https
/// and socks, no host, a port that is none); empty when it is one.
std::string proxy_fault(const std::string& proxy);

/// The settings once read.
struct Settings {
  /// The texts they were read from: two settings are the same when these are.
  SettingTexts given;
  /// The page the address comes from, in parts, when there is one (none for the page itself).
  bool has_page = false;
  WebAddress page;
  /// Where to write the final address of a stored resource; empty for nowhere.
  std::string result_file;
  std::string page_copy;        // the page's bytes as they come (kPageCopySetting)
  double connect_timeout = 20;  // seconds
  double stall_timeout = 30;    // seconds
  double max_time = 900;        // seconds
  std::int64_t max_bytes = std::int64_t{512} << 20;
  std::string ca_file, ca_path;
  /// A destination stored from another address is kept (kOtherFile).
  bool keep_other_files = false;
  /// The proxy for http, for https, for any scheme (as "SCHEME://HOST:PORT", http when it was
  /// given without a scheme), and the hosts reached without one; empty for none.
  std::string http_proxy, https_proxy, all_proxy, no_proxy;
  /// The settings https_proxy and all_proxy are read from (in either letter case).
  int https_proxy_setting() const { return first_given(given, {kHttpsProxy, kHttpsProxyUpper}); }
  int all_proxy_setting() const { return first_given(given, {kAllProxy, kAllProxyUpper}); }

  /// The proxy that a request to an address of `scheme` goes through; empty for none (no_proxy
  /// is the transfer library's to apply).
  const std::string& proxy_for(const std::string& scheme) const;
  /// The proxy for `scheme` as a user may be shown it, without its password, and the setting
  /// that named it: "http://127.0.0.1:3128 (http_proxy)".
  std::string proxy_named_for(const std::string& scheme) const;
  /// True when `host` is reached without a proxy: no_proxy is "*", or names the host, a domain
  /// the host is in, or (as ADDRESS/BITS) a range of IPv4 addresses that holds it.
  bool bypasses_proxy(const std::string& host) const;

  bool operator==(const Settings& other) const { return given == other.given; }
  bool operator!=(const Settings& other) const { return !(*this == other); }
};

}  // namespace sd
