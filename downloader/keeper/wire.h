#pragma once
// The one wire between an sd.exe run and the keeper, alike on both systems: a header (a tag and
// the length of what follows), then the run's download as one record of contract/sd_plan.h (its
// address, destination and settings), or for a plan the plan file's path as the address and the
// run's settings, then the fields that the system's channel adds, each ended by a NUL byte (on
// Windows the run's working folder and the values of its output handles; none on Linux, which
// passes descriptors beside the header).

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/request.h"
#include "sd_plan.h"

namespace sd {

/// A download, a plan, the address of a page to connect ahead to, or a plan that grows as the
/// page's download that hands it over runs (the page's run sends it before the page itself).
enum class MessageKind { kDownload, kPlan, kConnect, kGrowingPlan };

struct Header {
  char tag[4];
  std::uint32_t length;  // of what follows the header
};

/// The most a message may hold: an address and a destination of the crawler's (100 KB each at
/// the most) and the settings.
constexpr std::uint32_t kMaxMessage = 4u << 20;

/// The whole message, its header first; empty when the request cannot be written in the record
/// form or the message would be longer than kMaxMessage.
std::string encode_message(MessageKind kind, const Request& request,
                           const std::vector<std::string>& extras);

/// The kind of message a header starts; false when it starts none of ours.
bool decode_header(const Header& header, MessageKind* kind);

/// The request and the channel's fields of a message's body (what follows its header); false
/// when the body is no such message.
bool decode_body(const std::string& body, Request* request, std::vector<std::string>* extras);

/// The downloads of a plan file (contract/sd_plan.h), read one at a time as they are asked for,
/// each with the `base` settings beneath those its record has, and its destination under
/// `folder` (the working folder of the run that handed the plan over, which the keeper is not in
/// when it reads on; empty: the working folder).
class PlanFile {
 public:
  /// Takes `file` (null: a plan of no downloads), handed over as `path`; with `grows`, one that
  /// is still being written (sd_plan.h). `done` is called once the plan is done with (to let go of
  /// what `folder` needs).
  PlanFile(std::FILE* file, const SettingTexts& base, std::string folder, std::string path,
           bool grows, std::function<void()> done = nullptr);
  ~PlanFile();
  PlanFile(const PlanFile&) = delete;
  PlanFile& operator=(const PlanFile&) = delete;

  /// The next download; false at the plan's end, and from the first place on that holds no whole
  /// record (while the plan grows, waiting() tells that more may come there).
  bool next(Request* request);
  bool waiting() const { return reader_.waiting(); }
  /// The plan is written whole: its file's end is its end.
  void whole() { reader_.whole(); }
  bool grows() const { return reader_.grows(); }
  /// The path the plan was handed over as.
  const std::string& path() const { return path_; }

 private:
  std::FILE* file_;
  PlanReader reader_;
  SettingTexts base_;
  std::string folder_;
  std::string path_;
  std::function<void()> done_;
};

}  // namespace sd
