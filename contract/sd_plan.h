#pragma once
// The record in which a download travels from the crawler to its downloader's keeper: the plan of
// a pass (the downloads it is about to ask for, in page order, which the crawler writes into the
// file that kLookAheadPlanSetting names for `sd.exe --look-ahead`) is such records one after
// another; a run's own download reaches the keeper in the same form.
//
// A record is the address, the destination, then settings the download is given as "NAME=value",
// each field ended by a NUL byte, and after the last setting one more NUL byte. No field holds a
// NUL byte, and a setting's name is not empty and holds no '='. In a plan, a record's settings are
// those of the record before it with its own in their place, so that what every download shares
// (the page's address, which a server may make long) is written once; a value given empty is the
// same as none.

#include <cstddef>
#include <cstdio>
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

/// Reads one record's fields, each from `field` (which reads the next field without its NUL byte
/// into its argument, false when the input ends before one), into `record`; false when they are
/// no whole record (the input ends within it, or a setting has no '=' or an empty name).
template <class Field>
bool read_record(Field&& field, DownloadRecord* record) {
  DownloadRecord read;
  if (!field(&read.address) || !field(&read.destination)) return false;
  for (;;) {
    std::string setting;
    if (!field(&setting)) return false;  // the input ends within the record
    if (setting.empty()) break;          // the record's end
    const std::size_t equals = setting.find('=');
    if (equals == std::string::npos || equals == 0) return false;
    read.settings.emplace_back(setting.substr(0, equals), setting.substr(equals + 1));
  }
  *record = std::move(read);
  return true;
}

/// Reads the record that starts at `*at` in `text` into `record` and moves `*at` past it; false,
/// with `*at` as it was, when no whole record starts there.
inline bool decode_record(const std::string& text, std::size_t* at, DownloadRecord* record) {
  std::size_t position = *at;
  const auto field = [&](std::string* value) {
    const std::size_t end = text.find('\0', position);
    if (end == std::string::npos) return false;
    value->assign(text, position, end - position);
    position = end + 1;
    return true;
  };
  if (!read_record(field, record)) return false;
  *at = position;
  return true;
}

/// The mark that ends a plan written while its page still comes: a record of no address, no
/// destination and no settings, which no download is (every download has a destination). A
/// reader that knows no growing plan takes it for a download that is refused, and reads on to the
/// file's end.
inline void encode_plan_end(std::string* out) {
  out->append(3, '\0');
}

/// Writes a plan, record after record, each with the settings that differ from the record's before
/// it.
class PlanWriter {
 public:
  /// Appends `record` to `out`; false, appending nothing, as encode_record.
  bool add(const DownloadRecord& record, std::string* out) {
    DownloadRecord changed{record.address, record.destination, {}};
    for (const auto& setting : record.settings) {
      bool same = false;
      for (const auto& earlier : previous_) same = same || earlier == setting;
      if (!same) changed.settings.push_back(setting);
    }
    // A setting the record does not give, which the one before gave, is none.
    for (const auto& earlier : previous_) {
      bool given = false;
      for (const auto& setting : record.settings) given = given || setting.first == earlier.first;
      if (!given && !earlier.second.empty()) changed.settings.emplace_back(earlier.first, "");
    }
    if (!encode_record(changed, out)) return false;
    previous_ = record.settings;
    return true;
  }

 private:
  std::vector<std::pair<std::string, std::string>> previous_;
};

/// Reads a plan from `file` one record at a time, as they are asked for, each with the settings
/// it has there (those of the records before it with its own in their place): a plan is never
/// held whole, however long its page.
class PlanReader {
 public:
  /// With `grows`, the plan is still being written: where the file holds no whole record yet,
  /// more may come.
  explicit PlanReader(std::FILE* file, bool grows = false) : file_(file), grows_(grows) {}

  /// The next record; false at the plan's end (its end mark, or the file's end), and from the
  /// first place on where the file holds no whole record (the records before it have been
  /// given). While the plan grows, false also where the file ends within or before a record:
  /// waiting() then says so, and the next call reads from that record's start again.
  bool next(DownloadRecord* record) {
    waiting_ = false;
    if (ended_) return false;
    const long start = grows_ ? std::ftell(file_) : 0;
    DownloadRecord read;
    if (!read_record([this](std::string* value) { return field(value); }, &read)) {
      if (grows_ && start >= 0 && std::feof(file_)) {
        std::clearerr(file_);
        waiting_ = std::fseek(file_, start, SEEK_SET) == 0;
        ended_ = !waiting_;
      } else {
        ended_ = true;
      }
      return false;
    }
    if (read.address.empty() && read.destination.empty() && read.settings.empty()) {
      ended_ = true;  // the end mark
      return false;
    }
    for (auto& setting : read.settings) {
      bool replaced = false;
      for (auto& earlier : settings_) {
        if (earlier.first == setting.first) {
          earlier.second = setting.second;
          replaced = true;
        }
      }
      if (!replaced) settings_.push_back(setting);
    }
    read.settings = settings_;
    *record = std::move(read);
    return true;
  }

  /// True when the last next() found no whole record yet in a plan that grows.
  bool waiting() const { return waiting_; }

  /// The plan is written whole: the file's end is its end, as for a plan that never grew.
  void whole() { grows_ = false; }
  bool grows() const { return grows_; }

 private:
  // The next field, without its NUL byte; false when the file ends before one.
  bool field(std::string* value) {
    value->clear();
    for (int c; (c = std::getc(file_)) != EOF;) {
      if (c == '\0') return true;
      value->push_back(static_cast<char>(c));
    }
    return false;
  }

  std::FILE* file_;
  std::vector<std::pair<std::string, std::string>> settings_;
  bool grows_;
  bool waiting_ = false;
  bool ended_ = false;
};

}  // namespace sd
