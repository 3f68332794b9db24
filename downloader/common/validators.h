#pragma once
// What a server compares to tell whether a resource changed since it was stored, and the one rule
// for which values are kept: the reply's header, the record on the file and the request made from
// it all hold them to it.

#include <cstddef>
#include <string>

namespace sd {

/// The ETag and Last-Modified of the reply a resource came in. Only storable values are kept,
/// and only such are read back.
struct Validators {
  std::string etag, last_modified;
  bool empty() const { return etag.empty() && last_modified.empty(); }
  bool operator==(const Validators& other) const {
    return etag == other.etag && last_modified == other.last_modified;
  }
};

/// The longest value kept.
constexpr std::size_t kMaxValidatorBytes = 512;

/// `value` when it is storable: printable ASCII of at most kMaxValidatorBytes, which can end no
/// request header; empty otherwise. (A charset label is held to the same rule.)
inline std::string storable(const std::string& value) {
  if (value.size() > kMaxValidatorBytes) return "";
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7E) return "";
  }
  return value;
}

}  // namespace sd
