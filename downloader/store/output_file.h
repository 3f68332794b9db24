#pragma once
// The destination file: written under a temporary name in the destination's folder and moved over
// the destination only when the whole resource has arrived, so that a failed or interrupted
// download leaves no partial file and keeps whatever was at the destination before.

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "common/outcome.h"
#include "common/web_address.h"
#include "platform/files.h"

namespace sd {

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  /// Creates the temporary file, and the destination's folder when it is missing. With
  /// `keep_others_than` (the address about to be fetched), a file already at the destination is
  /// replaced only when its origin record names that address, or at commit the address the
  /// resource finally comes from; one without a record is compared with the bytes as they come:
  /// the first that differs fails the write with kOtherFile, and a file that is the resource byte
  /// for byte stays and gets its record at commit.
  Outcome open(const std::string& destination, const WebAddress* keep_others_than = nullptr);
  /// The bytes written go to the file at `path` too as they come, once start_copy has begun it:
  /// the page's bytes, for the crawler to read while they arrive (kPageCopySetting).
  void copy_to(const std::string& path) { copy_path_ = path; }
  /// The final reply's body is about to come, from `address`, with the charset label `label`:
  /// the copy is begun afresh with them. A copy that cannot be written stops, and the download
  /// goes on.
  void start_copy(const std::string& address, const std::string& label);
  /// False when the bytes could not be written.
  bool write(const char* data, std::size_t size);
  /// The write failure, for the reason line.
  Outcome write_failure() const;
  /// Writes what `source` holds from where it stands to its end; a source that cannot be read
  /// fails with `unreadable` as the reason.
  Outcome write_from(FILE* source, const char* unreadable);
  /// What open() will find, before anything is made: kOtherFile when it keeps the file at
  /// `destination` without a request (its origin record names another address both as asked for
  /// and as come from), success otherwise.
  static Outcome check_destination(const std::string& destination,
                                   const WebAddress* keep_others_than);
  /// The validators of the file at `destination` when its origin record names `url`, the
  /// address about to be fetched (a condition for the request); empty otherwise.
  static Validators conditions_for(const std::string& destination, const WebAddress& url);
  /// Moves the complete file to the destination, recording where it came from (`origin_url`),
  /// what its download asked for (`asked`), the reply's validators and its charset label.
  Outcome commit(const WebAddress& asked, const WebAddress& origin_url,
                 const Validators& validators = {}, const std::string& charset = "");
  /// True once commit found the file at the destination to be these very bytes, and kept it.
  bool adopted() const { return adopted_; }
  /// The charset label recorded with the file at `destination`, when it is short printable ASCII;
  /// empty otherwise.
  static std::string charset_of(const std::string& destination);
  /// Removes the temporary file.
  void discard();
  /// The name the file has at its destination, without its folder.
  std::string file_name() const;
  /// The temporary file's path, once open() has made it.
  const std::string& temporary() const { return temporary_; }

 private:
  Outcome failure(const std::string& what) const;
  bool same_as_existing(const char* data, std::size_t size);
  void copy(const char* data, std::size_t size);
  void end_copy();

  std::string destination_;
  std::string temporary_;
  // With keep_others_than: the origin recorded on the file at the destination, unless it is
  // the address asked for (then empty: it is replaced whatever the final address).
  std::string other_origin_;
  FILE* file_ = nullptr;
  std::string copy_path_;
  FILE* copy_ = nullptr;  // begun by start_copy
  // With keep_others_than: what stood at the destination when it was opened. A regular file
  // without a record is compared with what comes (`comparing`); one that is replaced must still
  // be there, unchanged, at commit.
  std::unique_ptr<StandingFile> standing_;
  bool comparing_ = false;
  bool differs_ = false;
  bool adopted_ = false;
  int write_errno_ = 0;
};

}  // namespace sd
