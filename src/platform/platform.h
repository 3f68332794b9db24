#pragma once
// The one place that knows the operating system: the console, the re-opening of standard input,
// the running of commands and the characters of file names. platform_posix.cpp
// implements it for a terminal on Linux.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace platform {

/// Exit status of run_command when nothing could be started.
constexpr int kNotStarted = -1;

/// Sets the console window's title. The title is code page 936 text.
void set_console_title(const char* title);

/// Saves the console window's title, to be put back when the program ends, however it ends (an
/// interrupt or a signal included). On a terminal, the terminal's title stack keeps it.
void keep_console_title();

/// While `on`, an interrupt (Ctrl-C) does not end the program: it ends the download in progress,
/// as ever, and is noted for interrupted(). Off, an interrupt ends the program at once, with the
/// terminal restored.
void catch_interrupts(bool on);

/// True when an interrupt came since catch_interrupts(true).
bool interrupted();

/// Returns after the given number of milliseconds.
void pause_ms(unsigned milliseconds);

/// Writes one line of the program's own code page 936 text and a line end to standard output.
/// A console is written its characters, whatever its code page (on Windows).
void write_line(const char* text);

/// Writes one line of text in the system's code page for names and paths (a report line: page
/// addresses, names, the pictures folder) and a line end to standard output, as write_line does.
void write_text_line(const std::string& text);

/// Writes `prompt` (one line of the program's own code page 936 text), then waits for one key
/// press on the console itself, without echo, and drops the key (the whole sequence of a key that
/// sends several bytes, such as an arrow key or a character of several bytes). A program stopped
/// meanwhile (Ctrl-Z) shows the prompt again when it is continued. Returns at once when there is
/// no console.
void wait_for_key(const char* prompt);

/// Re-opens standard input on a file, to be read as it stands (read_input), dropping whatever the
/// previous source still held buffered. When the file cannot be opened, standard input is left at
/// its end.
bool reopen_input_on_file(const char* path);

/// Re-opens standard input on the console, for the dialogue's formatted reads.
bool reopen_input_on_console();

/// Reads up to `size` bytes of standard input into `buffer`, as they stand in the file (text
/// mode is the scanner's), and returns how many; 0 at the end of input. A file that grows is read
/// on: its end so far is no end for the next read.
std::size_t read_input(unsigned char* buffer, std::size_t size);

/// Settings (name, value) given to one command's environment on top of the crawler's own.
using Environment = std::vector<std::pair<std::string, std::string>>;

/// Starts one command line (the form of common/command_line.h) as the command interpreter does,
/// without waiting for it to end: "mode con ...", "cls" and "del FILE..." are built in (and done
/// at once); any other program is started directly, without a shell, with `settings` added to (or
/// replacing) the crawler's environment. Standard output is flushed first. One command runs at a
/// time: one started before is waited for first. False when it could not be started.
bool start_command(const char* line, const Environment& settings = {});

/// Waits up to `wait_ms` milliseconds (-1: as long as it takes) for the command started last to
/// end; true once it has, with its exit status (kNotStarted for one that could not start).
bool command_ended(int wait_ms, int* status);

/// Runs one command line as start_command starts it, and waits for it. Returns the exit status,
/// or kNotStarted.
inline int run_command(const char* line, const Environment& settings = {}) {
  int status = kNotStarted;
  if (start_command(line, settings)) command_ended(-1, &status);
  return status;
}

/// Starts `program --keep` as the downloader's keeper for the rest of the crawler's run
/// (contract/sd_contract.h) and returns the path of its socket, for every download; empty when no
/// keeper was started (the downloads then work without one). The keeper ends when the crawler
/// ends, however it ends.
std::string start_keeper(const std::string& program);

/// True while the keeper started by start_keeper runs: a downloader that refuses to keep ends at
/// once, and then there is no keeper.
bool keeper_running();

/// Creates a new empty file that only this user can read and write, in the system's folder for
/// temporary files (a usable one: on Linux TMPDIR when it names a folder the user can write in,
/// /tmp otherwise), and returns its path; empty when it cannot. Until remove_private_file removes
/// it, it is removed when the program ends, however it ends but by SIGKILL.
std::string make_private_file();

/// Removes a file made by make_private_file.
void remove_private_file(const std::string& path);

/// A file name the file system accepts, for one that it would refuse (on Windows: the characters
/// \ / : * ? " < > |, control bytes, a trailing dot or blank, device names such as CON);
/// unchanged where it is accepted. Only a short name (a device name) can grow, by one byte.
std::string accepted_file_name(const std::string& name);

/// The encodings in which the crawler reads a page's names.
enum class Charset { kUtf8, kGb18030, kBig5, kShiftJis, kWindows1252 };

/// `bytes` in `charset` as UTF-8 text, each byte sequence that is no character of it as U+FFFD,
/// with the system's own converter.
std::string to_utf8(const std::string& bytes, Charset charset);

/// A name given as UTF-8 text in the characters the file system's names are written in: UTF-8
/// here; on Windows the ANSI code page, each character that it lacks as '_' (never a look-alike).
std::string file_system_name(const std::string& utf8);

/// What the file system compares when it tells two names apart: names with the same key are one
/// file (on Windows, names that differ only in letter case).
std::string file_name_key(const std::string& name);

}  // namespace platform
