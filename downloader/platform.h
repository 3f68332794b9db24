#pragma once
// What the downloader needs of its operating system: the terminal, the file operations that the
// output file (output_file.cpp) is made of, and the channel between an sd.exe run and the keeper
// of the crawler that started it (contract/sd_contract.h). platform_posix.cpp and keeper_posix.cpp
// implement it on POSIX systems, platform_win32.cpp on Windows.

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace sd {

struct Validators;

/// True when standard error shows on a terminal.
bool stderr_is_terminal();

/// The terminal's width in columns; 80 when it cannot be told.
std::size_t terminal_width();

/// True when `byte` begins a character of two bytes in the code page that addresses and paths are
/// written in (the ANSI code page on Windows; never on POSIX systems, whose paths and pages the
/// downloader reads byte by byte). The byte after it belongs to the same character, whatever its
/// value: 0x5C there is no backslash.
bool lead_byte(unsigned char byte);

/// Converts the international domain name `utf8` to its ASCII form as browsers do (UTS 46,
/// nontransitional, without the STD3 rules): mapped, normalised, each label outside ASCII as
/// "xn--" and Punycode. False when it is no valid domain name.
bool domain_to_ascii(const std::string& utf8, std::string* ascii);

/// The folder part of a destination path: "." when it names none.
std::string folder_of(const std::string& path);

/// Makes `folder` unless it exists. Empty when it exists afterwards, the reason otherwise.
std::string make_folder(const std::string& folder);

/// Creates a new empty file in `folder` for a download in progress, open for writing in binary,
/// with the permissions a stored file gets; its name goes into `path`. Until it is moved into
/// place or removed, an interruption of the program removes it. Returns nullptr and the reason
/// in `error` when it cannot.
FILE* create_temporary(const std::string& folder, std::string* path, std::string* error);

/// Records on the file at `path` the address it came from and the validators of its reply, with
/// what the file is now (file_identity), where the file system keeps such records
/// (contract/sd_contract.h); does nothing where it does not.
void record_origin(const std::string& path, const std::string& url, const Validators& validators);

/// The validators recorded on the file at `path`, as they were recorded (unchecked), and in
/// `identity` the file_identity recorded with them; empty when none are.
Validators recorded_validators(const std::string& path, std::string* identity);

/// What the file at `path` is: its size and modification time, as text; empty when it is no
/// regular file.
std::string file_identity(const std::string& path);

/// True when `path` names an existing file (or anything else that a download would replace).
bool file_exists(const std::string& path);

/// The address in the origin record of the file at `path`: false when it has none.
bool recorded_origin(const std::string& path, std::string* url);

/// Moves the temporary file over `destination` in one step. Empty on success, the reason
/// otherwise (the temporary file is then still there).
std::string move_into_place(const std::string& temporary, const std::string& destination);

/// Removes the temporary file of a download that will not be stored.
void remove_temporary(const std::string& path);

// Name lookups.

enum class Lookup { kFound, kNotFound, kTimedOut, kAbandoned, kLeftToTheLibrary };

/// Looks the host name up, waiting at most `seconds`, and no longer once download_abandoned()
/// says the download was given up; the lookup itself may go on unseen until the system ends it.
/// kFound with the numeric addresses (an IPv6 one in brackets). Where the transfer library does
/// its own bounded lookups (Windows), kLeftToTheLibrary.
Lookup look_up(const std::string& host, double seconds, std::vector<std::string>* addresses);

// Kept connections, by their sockets.

/// True when a kept connection, idle between two transfers, has bytes waiting that no request
/// asked for, or has been closed by its peer: it must not carry another request.
bool connection_is_stale(int socket);

/// Closes a connection's socket; 0 when it was closed.
int close_connection(int socket);

// The keeper.

/// Does one download: the two arguments of sd.exe. Returns its exit status.
using Download = int (*)(const char* address, const char* destination);

/// Hands this run's download (its two arguments, its environment, its standard output and error,
/// its working folder) to the keeper listening at the local socket `keeper`, waits for it and
/// returns its exit status. Returns -1, having handed nothing over, when no keeper of this user's
/// can be reached there, or when the keeper refuses the download (this run is not its crawler's):
/// the run then downloads by itself. When the keeper ends during the download, says so and returns
/// kTransferFailed. An interrupting signal makes the keeper give the download up (nothing is
/// stored), after which this process ends by that signal, as a download of its own would.
int hand_over(const std::string& keeper, const char* address, const char* destination);

/// Replaces this process with the worker that does transfers (sd-fetch, beside this program's
/// binary), with the same arguments. Returns only when it could not, with the reason. (The
/// Windows form is one program, without a keeper, and needs neither this nor hand_over.)
std::string run_worker(char** argv);

/// The keeper's loop: serves one download after another with `download`, each in the
/// environment, with the standard output and error and in the working folder of the sd.exe run
/// that handed it over, until standard input reaches its end. Returns the keeper's exit status.
int serve_downloads(Download download);

/// Tells the sd.exe run being served the path of its download's temporary file, which the run
/// removes should the keeper end before the download does. Does nothing in a download of
/// sd.exe's own.
void note_temporary(const std::string& path);

/// True when the download being served for an sd.exe run is no longer wanted: the run was
/// interrupted or has ended, or the crawler has. Always false in a download of sd.exe's own.
bool download_abandoned();

}  // namespace sd
