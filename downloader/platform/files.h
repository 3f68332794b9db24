#pragma once
// The file operations that the output file (store/output_file.h) is made of, and the records a
// stored file carries (contract/sd_contract.h).

#include <cstddef>
#include <cstdio>
#include <string>

#include "common/validators.h"

namespace sd {

/// The folder part of a destination path: "." when it names none.
std::string folder_of(const std::string& path);

/// Makes `folder` unless it exists. Empty when it exists afterwards, the reason otherwise.
std::string make_folder(const std::string& folder);

/// Creates a new empty file in `folder` for a download in progress, open for writing in binary,
/// with the permissions a stored file gets; its name goes into `path`. Until it is moved into
/// place or removed, an interruption of the program removes it. Returns nullptr and the reason
/// in `error` when it cannot.
FILE* create_temporary(const std::string& folder, std::string* path, std::string* error);

/// Opens a plan file for reading, in binary, so that whoever made it can remove it while it is
/// read; nullptr when it cannot be opened.
FILE* open_plan(const std::string& path);

/// Records on the regular file at `path` (never through a link) the address it came from, the
/// address its download asked for and the validators of its reply, with what the file is now
/// (file_identity), where the file system keeps such records (contract/sd_contract.h); does nothing
/// where it does not.
void record_origin(const std::string& path, const std::string& url, const std::string& asked,
                   const Validators& validators, const std::string& charset);

/// What stands at a destination, opened once, without following a link and without waiting for
/// anyone (a FIFO's writer): nothing, a regular file, or anything else (a link, a folder, a FIFO, a
/// device, a socket, a reparse point), which is never a picture's own.
class StandingFile {
 public:
  enum class Kind { kNothing, kRegular, kOther };

  explicit StandingFile(const std::string& path);
  ~StandingFile();
  StandingFile(const StandingFile&) = delete;
  StandingFile& operator=(const StandingFile&) = delete;

  Kind kind() const { return kind_; }
  /// The bytes of the file opened, from its start (a regular file's); null otherwise.
  FILE* bytes() const { return file_; }
  /// True while the path still names the file opened, and the file is as it was when it was
  /// opened (its size and modification time).
  bool still_there() const;
  /// Records the origin on the file opened, as record_origin does, once it is still there;
  /// false when it no longer is.
  bool record(const std::string& url, const std::string& asked, const Validators& validators,
              const std::string& charset);

 private:
  std::string path_;
  Kind kind_ = Kind::kNothing;
  FILE* file_ = nullptr;
  std::string identity_;  // of the file opened: the device, the file's number, size and time
};

/// The charset label recorded with the file at `path` (as recorded, unchecked); empty when none is.
std::string recorded_charset(const std::string& path);

/// The address the download of the file at `path` asked for, as recorded; false when none is
/// (a record of an earlier form, or none at all).
bool recorded_asked(const std::string& path, std::string* asked);

/// The validators recorded on the file at `path`, as they were recorded (unchecked), and in
/// `identity` the file_identity recorded with them; empty when none are.
Validators recorded_validators(const std::string& path, std::string* identity);

/// What the file at `path` is: its size and modification time, as text; empty when it is no
/// regular file.
std::string file_identity(const std::string& path);

/// The address in the origin record of the file at `path`: false when it has none.
bool recorded_origin(const std::string& path, std::string* url);

/// Moves the temporary file over `destination` in one step. Empty on success, the reason
/// otherwise (the temporary file is then still there).
std::string move_into_place(const std::string& temporary, const std::string& destination);

/// Removes the temporary file of a download that will not be stored.
void remove_temporary(const std::string& path);

}  // namespace sd
