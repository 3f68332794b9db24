#pragma once
// The record in which a download travels from the crawler to its downloader's keeper: the plan of
// a pass (the downloads it is about to ask for, in page order, which the crawler writes into the
// file that kLookAheadPlanSetting names for `sd.exe --look-ahead`) is such records one after
// another; a run's own download reaches the keeper in the same form.
//
// A record is the address, the destination, then each setting the download is given as
// "NAME=value" (a value may be empty), each field ended by a NUL byte, and after the last setting
// one more NUL byte. No field holds a NUL byte, and a setting's name is not empty and holds no '='.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace sd {

struct DownloadRecord {
  std::string address;
  std::string destination;
  std::vector<std::pair<std::string, std::string>> settings;  // name, value
};

/// Appends `record` to `out`; false, appending nothing, when it cannot be written in the record
/// form (a field holds a NUL byte, a setting's name is empty or holds '=').
inline bool encode_record(const DownloadRecord& record, std::string* out) {
  const auto has_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  if (has_nul(record.address) || has_nul(record.destination)) return false;
  for (const auto& [name, value] : record.settings) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return false;
    }
  }
  out->append(record.address).push_back('\0');
  out->append(record.destination).push_back('\0');
  for (const auto& [name, value] : record.settings) out->append(name + "=" + value).push_back('\0');
  out->push_back('\0');
  return true;
}

/// Reads the record that starts at `*at` in `text` into `record` and moves `*at` past it; false,
/// with `*at` as it was, when no whole record starts there (the text ends within it, or a setting
/// has no '=' or an empty name).
inline bool decode_record(const std::string& text, std::size_t* at, DownloadRecord* record) {
  std::size_t position = *at;
  // The next field, without its NUL byte; false when the text ends before one.
  const auto field = [&](std::string* value) {
    const std::size_t end = text.find('\0', position);
    if (end == std::string::npos) return false;
    value->assign(text, position, end - position);
    position = end + 1;
    return true;
  };
  DownloadRecord read;
  if (!field(&read.address) || !field(&read.destination)) return false;
  for (;;) {
    std::string setting;
    if (!field(&setting)) return false;  // the text ends within the record
    if (setting.empty()) break;          // the record's end
    const std::size_t equals = setting.find('=');
    if (equals == std::string::npos || equals == 0) return false;
    read.settings.emplace_back(setting.substr(0, equals), setting.substr(equals + 1));
  }
  *record = std::move(read);
  *at = position;
  return true;
}

/// The records of a plan, in order; false when the text is not whole records throughout.
inline bool decode_plan(const std::string& text, std::vector<DownloadRecord>* plan) {
  std::vector<DownloadRecord> read;
  for (std::size_t at = 0; at < text.size();) {
    read.emplace_back();
    if (!decode_record(text, &at, &read.back())) return false;
  }
  *plan = std::move(read);
  return true;
}

}  // namespace sd
