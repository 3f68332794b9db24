#pragma once
// The one wire between an sd.exe run and the keeper, alike on both systems: a header (a tag and
// the length of what follows), then the run's download as one record of contract/sd_plan.h (its
// address, destination and settings), or for a plan the plan file's path as the address and the
// run's settings, then the fields that the system's channel adds, each ended by a NUL byte (on
// Windows the run's working folder and the values of its output handles; none on Linux, which
// passes descriptors beside the header).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/request.h"

namespace sd {

enum class MessageKind { kDownload, kPlan };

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

/// The text of the plan file at `path`; empty when it cannot be read or holds more than a plan
/// may (64 MiB).
std::string read_plan_file(const std::string& path);

/// Gives `each` the downloads of a plan's text (contract/sd_plan.h), in order, one at a time, each
/// with the `base` settings beneath those its record has; false, giving none, when the text is no
/// plan.
bool plan_requests(const std::string& text, const SettingTexts& base,
                   const std::function<void(const Request&)>& each);

}  // namespace sd
