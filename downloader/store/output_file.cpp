#include "store/output_file.h"

#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "sd_contract.h"

namespace sd {

OutputFile::~OutputFile() {
  discard();
}

Outcome OutputFile::failure(const std::string& what) const {
  return {kWriteFailed, "could not write " + destination_ + ": " + what};
}

namespace {

Outcome kept() {
  return {kOtherFile, "the destination holds a file from another address, which is kept"};
}

// What the record of the file at `destination` says of the address `url`.
enum class Record {
  kNone,            // it has none (a file of someone else's, or a copy without its record)
  kThisAddress,     // the file came from it, or its download asked for it
  kUndecided,       // another origin, in a record of an earlier form that names nothing asked for
  kAnotherAddress,  // another address both ways
};

Record record_of(const std::string& destination, const WebAddress& url, std::string* origin) {
  std::string asked;
  if (!recorded_origin(destination, origin)) return Record::kNone;
  const std::string address = picture_address(url);
  if (same_picture(*origin, address)) return Record::kThisAddress;
  if (!recorded_asked(destination, &asked)) return Record::kUndecided;
  return same_picture(asked, address) ? Record::kThisAddress : Record::kAnotherAddress;
}

}  // namespace

Outcome OutputFile::check_destination(const std::string& destination,
                                      const WebAddress* keep_others_than) {
  if (keep_others_than == nullptr) return {};
  // Anything but a regular file is another's, and so is a file recorded from another address.
  switch (StandingFile(destination).kind()) {
    case StandingFile::Kind::kNothing:
      return {};
    case StandingFile::Kind::kOther:
      return kept();
    case StandingFile::Kind::kRegular:
      break;
  }
  std::string origin;
  return record_of(destination, *keep_others_than, &origin) == Record::kAnotherAddress ? kept()
                                                                                       : Outcome{};
}

Outcome OutputFile::open(const std::string& destination, const WebAddress* keep_others_than) {
  destination_ = destination;
  if (keep_others_than != nullptr) {
    standing_ = std::make_unique<StandingFile>(destination);
    if (standing_->kind() == StandingFile::Kind::kOther) return kept();
  }
  if (standing_ != nullptr && standing_->kind() == StandingFile::Kind::kRegular) {
    std::string origin;
    switch (record_of(destination, *keep_others_than, &origin)) {
      case Record::kNone:
        // It may be this very picture: its bytes tell, as they come, read from the file opened.
        comparing_ = true;
        break;
      case Record::kUndecided:
        other_origin_ = origin;  // the final address decides, at commit
        break;
      case Record::kAnotherAddress:
        return kept();
      case Record::kThisAddress:
        break;
    }
  }
  const std::string folder = folder_of(destination);
  std::string error = make_folder(folder);
  if (!error.empty()) return failure(error);
  file_ = create_temporary(folder, &temporary_, &error);
  if (file_ == nullptr) return failure(error);
  return {};
}

std::string OutputFile::file_name() const {
  const std::string folder = folder_of(destination_);
  const bool in_folder =
      destination_.compare(0, folder.size(), folder) == 0 && destination_.size() > folder.size();
  return in_folder ? destination_.substr(folder.size() + 1) : destination_;
}

bool OutputFile::same_as_existing(const char* data, std::size_t size) {
  char held[64 * 1024];
  while (size > 0) {
    const std::size_t part = size < sizeof held ? size : sizeof held;
    if (std::fread(held, 1, part, standing_->bytes()) != part ||
        std::memcmp(held, data, part) != 0) {
      differs_ = true;
      return false;
    }
    data += part;
    size -= part;
  }
  return true;
}

void OutputFile::start_copy(const std::string& address, const std::string& label) {
  if (copy_path_.empty()) return;
  if (copy_ != nullptr) std::fclose(copy_);
  copy_ = std::fopen(copy_path_.c_str(), "wb");
  const std::string head = address + kResultSeparator + label + kResultSeparator;
  if (copy_ != nullptr) copy(head.data(), head.size());
}

void OutputFile::copy(const char* data, std::size_t size) {
  if (std::fwrite(data, 1, size, copy_) == size && std::fflush(copy_) == 0) return;
  std::fclose(copy_);
  copy_ = nullptr;
}

void OutputFile::end_copy() {
  if (copy_ != nullptr) std::fclose(copy_);
  copy_ = nullptr;
}

bool OutputFile::write(const char* data, std::size_t size) {
  if (copy_ != nullptr) copy(data, size);
  if (comparing_) return same_as_existing(data, size);
  if (std::fwrite(data, 1, size, file_) == size) return true;
  write_errno_ = errno;
  return false;
}

Outcome OutputFile::write_from(FILE* source, const char* unreadable) {
  char buffer[64 * 1024];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, source)) > 0) {
    if (!write(buffer, got)) return write_failure();
  }
  if (std::ferror(source)) return {kWriteFailed, unreadable};
  return {};
}

Outcome OutputFile::write_failure() const {
  if (differs_) return kept();
  return failure(std::strerror(write_errno_));
}

Validators OutputFile::conditions_for(const std::string& destination, const WebAddress& url) {
  if (file_identity(destination).empty()) return {};  // no regular file: nothing to revalidate
  std::string origin;
  if (!recorded_origin(destination, &origin) || !same_picture(origin, picture_address(url)))
    return {};
  std::string identity;
  const Validators recorded = recorded_validators(destination, &identity);
  // A file changed since it was stored holds bytes that are not the server's.
  if (identity.empty() || identity != file_identity(destination)) return {};
  return {storable(recorded.etag), storable(recorded.last_modified)};
}

std::string OutputFile::charset_of(const std::string& destination) {
  return storable(recorded_charset(destination));
}

Outcome OutputFile::commit(const WebAddress& asked, const WebAddress& origin_url,
                           const Validators& validators, const std::string& charset) {
  end_copy();
  if (comparing_) {
    FILE* bytes = standing_->bytes();
    const bool whole = std::fgetc(bytes) == EOF && !std::ferror(bytes);
    // The file there is this picture, byte for byte, and still the file compared: it gets its
    // record, and no copy is made.
    adopted_ = whole && standing_->record(picture_address(origin_url), picture_address(asked),
                                          validators, charset);
    discard();
    return adopted_ ? Outcome{} : kept();
  }
  // What is replaced must still be the file whose record was read (a user's edit meanwhile is
  // theirs), and a name that was free must still be.
  if (standing_ != nullptr) {
    const bool unchanged = standing_->kind() == StandingFile::Kind::kRegular
                               ? standing_->still_there()
                               : StandingFile(destination_).kind() == StandingFile::Kind::kNothing;
    if (!unchanged) {
      discard();
      return kept();
    }
    standing_ = nullptr;  // let go of it: Windows replaces no file open elsewhere
  }
  if (!other_origin_.empty() && !same_picture(other_origin_, picture_address(origin_url))) {
    discard();
    return kept();
  }
  const bool flushed = std::fflush(file_) == 0;
  const int flush_errno = errno;
  const bool closed = std::fclose(file_) == 0;
  const int close_errno = errno;
  file_ = nullptr;
  if (!flushed || !closed) {
    discard();
    return failure(std::strerror(flushed ? close_errno : flush_errno));
  }
  const std::string error = move_into_place(temporary_, destination_);
  if (!error.empty()) {
    discard();
    return failure(error);
  }
  temporary_.clear();
  record_origin(destination_, picture_address(origin_url), picture_address(asked), validators,
                charset);
  return {};
}

void OutputFile::discard() {
  end_copy();
  standing_ = nullptr;
  comparing_ = false;
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  if (!temporary_.empty()) remove_temporary(temporary_);
  temporary_.clear();
}

}  // namespace sd
