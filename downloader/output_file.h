#pragma once
// The destination file: written under a temporary name in the destination's folder and moved over
// the destination only when the whole resource has arrived, so that a failed or interrupted
// download leaves no partial file and keeps whatever was at the destination before.

#include <cstddef>
#include <cstdio>
#include <string>

#include "outcome.h"

namespace sd {

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  /// Creates the temporary file, and the destination's folder when it is missing.
  Outcome open(const std::string& destination);
  /// False when the bytes could not be written.
  bool write(const char* data, std::size_t size);
  /// The write failure, for the reason line.
  Outcome write_failure() const;
  /// Moves the complete file to the destination, recording where it came from.
  Outcome commit(const std::string& origin_url);
  /// Removes the temporary file.
  void discard();

 private:
  Outcome failure(const std::string& what) const;

  std::string destination_;
  std::string temporary_;
  FILE* file_ = nullptr;
  int write_errno_ = 0;
};

}  // namespace sd
