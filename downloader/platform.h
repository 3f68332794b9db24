#pragma once
// What the downloader needs of its operating system: the terminal, and the file operations that
// the output file (output_file.cpp) is made of. platform_posix.cpp and platform_win32.cpp each
// implement all of it.

#include <cstddef>
#include <cstdio>
#include <string>

namespace sd {

/// True when standard error shows on a terminal.
bool stderr_is_terminal();

/// The terminal's width in columns; 80 when it cannot be told.
std::size_t terminal_width();

/// The folder part of a destination path: "." when it names none.
std::string folder_of(const std::string& path);

/// Makes `folder` unless it exists. Empty when it exists afterwards, the reason otherwise.
std::string make_folder(const std::string& folder);

/// Creates a new empty file in `folder` for a download in progress, open for writing in binary,
/// with the permissions a stored file gets; its name goes into `path`. Until it is moved into
/// place or removed, an interruption of the program removes it. Returns nullptr and the reason
/// in `error` when it cannot.
FILE* create_temporary(const std::string& folder, std::string* path, std::string* error);

/// Records on the file at `path` the address it came from, where the file system keeps such
/// records (common/sd_contract.h); does nothing where it does not.
void record_origin(const std::string& path, const std::string& url);

/// Moves the temporary file over `destination` in one step. Empty on success, the reason
/// otherwise (the temporary file is then still there).
std::string move_into_place(const std::string& temporary, const std::string& destination);

/// Removes the temporary file of a download that will not be stored.
void remove_temporary(const std::string& path);

}  // namespace sd
