// What the output file does alike everywhere; creating, moving into place and removing it are in
// the platform files.

#include "output_file.h"

#include <cerrno>
#include <cstring>

namespace sd {

Outcome OutputFile::failure(const char* what) const {
  return {kWriteFailed, std::string("could not write ") + destination_ + ": " + what};
}

bool OutputFile::write(const char* data, std::size_t size) {
  if (std::fwrite(data, 1, size, file_) == size) return true;
  write_errno_ = errno;
  return false;
}

Outcome OutputFile::write_failure() const {
  return failure(std::strerror(write_errno_));
}

}  // namespace sd
