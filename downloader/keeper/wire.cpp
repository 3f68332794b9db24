/*
 * Turns a request into the bytes of one message and back, and reads a plan file's records as
 * requests. Both directions go through DownloadRecord: encoding writes the record first and the
 * extras behind it, and decoding must read them in that order, since only the record's end shows
 * where the extras start. The header is judged by itself, before its body. PlanFile uses the same
 * record-to-request step, but starts from the run's base settings instead of empty ones.
 */
#include "keeper/wire.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "sd_plan.h"

namespace sd {

namespace {

// Four bytes without a closing NUL, so the tags are copied and compared by size, never as C
// strings.
constexpr char kDownloadTag[4] = {'S', 'D', 'J', '2'};
constexpr char kPlanTag[4] = {'S', 'D', 'L', '2'};
constexpr char kConnectTag[4] = {'S', 'D', 'C', '2'};
constexpr char kGrowingPlanTag[4] = {'S', 'D', 'G', '2'};

const char* tag_of(MessageKind kind) {
  switch (kind) {
    case MessageKind::kPlan:
      return kPlanTag;
    case MessageKind::kConnect:
      return kConnectTag;
    case MessageKind::kGrowingPlan:
      return kGrowingPlanTag;
    case MessageKind::kDownload:
      break;
  }
  return kDownloadTag;
}

// The request's settings that are given, as a record's.
DownloadRecord record_of(const Request& request) {
  DownloadRecord record{request.address, request.destination, {}};
  for (int i = 0; i < kSettingCount; ++i) {
    // An empty setting is left out, so the reading side keeps whatever it started from for that
    // name.
    if (!request.settings[i].empty())
      record.settings.emplace_back(kSettingNames[i], request.settings[i]);
  }
  return record;
}

// A record's settings over `settings`; the names that are no setting of a download are not read.
Request request_of(const DownloadRecord& record, const SettingTexts& settings) {
  Request request{record.address, record.destination, settings};
  for (const auto& [name, value] : record.settings) {
    const int index = setting_index(name);
    // An index of kSettingCount or above has no slot in the array. When a name comes twice, the
    // later value wins.
    if (index < kSettingCount) request.settings[index] = value;
  }
  return request;
}

}  // namespace

std::string encode_message(MessageKind kind, const Request& request,
                           const std::vector<std::string>& extras) {
  std::string body;
  if (!encode_record(record_of(request), &body)) return "";
  for (const std::string& extra : extras) {
    // A NUL inside an extra would split it in two when read; an empty extra is fine: "ab" and ""
    // become a, b, NUL, NUL.
    if (extra.find('\0') != std::string::npos) return "";
    body.append(extra).push_back('\0');
  }
  // Checked before the cast below, so the length always fits its 32 bits.
  if (body.size() > kMaxMessage) return "";
  Header header = {};
  std::memcpy(header.tag, tag_of(kind), sizeof header.tag);
  header.length = static_cast<std::uint32_t>(body.size());
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) + body;
}

bool decode_header(const Header& header, MessageKind* kind) {
  if (header.length == 0 || header.length > kMaxMessage) return false;
  if (std::memcmp(header.tag, kDownloadTag, sizeof header.tag) == 0) {
    *kind = MessageKind::kDownload;
  } else if (std::memcmp(header.tag, kPlanTag, sizeof header.tag) == 0) {
    *kind = MessageKind::kPlan;
  } else if (std::memcmp(header.tag, kConnectTag, sizeof header.tag) == 0) {
    *kind = MessageKind::kConnect;
  } else if (std::memcmp(header.tag, kGrowingPlanTag, sizeof header.tag) == 0) {
    *kind = MessageKind::kGrowingPlan;
  } else {
    return false;
  }
  return true;
}

bool decode_body(const std::string& body, Request* request, std::vector<std::string>* extras) {
  std::size_t at = 0;
  DownloadRecord record;
  if (!decode_record(body, &at, &record)) return false;
  extras->clear();
  while (at < body.size()) {
    const std::size_t end = body.find('\0', at);
    // The last extra lacks its NUL, so the body is cut short; extras may already hold the earlier
    // ones, while the request is still untouched.
    if (end == std::string::npos) return false;
    extras->push_back(body.substr(at, end - at));
    at = end + 1;
  }
  *request = request_of(record, {});
  return true;
}

PlanFile::PlanFile(std::FILE* file, const SettingTexts& base, std::string folder, std::string path,
                   bool grows, std::function<void()> done)
    : file_(file),
      reader_(file, grows),
      base_(base),
      folder_(std::move(folder)),
      path_(std::move(path)),
      done_(std::move(done)) {}

PlanFile::~PlanFile() {
  if (file_ != nullptr) std::fclose(file_);
  // Called after the file is closed, so that what it lets go of outlasts the open file.
  if (done_) done_();
}

bool PlanFile::next(Request* request) {
  DownloadRecord record;
  // A null file is caught here, before the reader is asked.
  if (file_ == nullptr || !reader_.next(&record)) return false;
  *request = request_of(record, base_);
  // Joined as plain text, so the folder must bring its own separator: "w/" and "a" give "w/a".
  request->destination = folder_ + request->destination;
  return true;
}

}  // namespace sd
