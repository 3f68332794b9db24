// The downloader's operating-system layer on Windows.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/outcome.h"
#include "platform/files.h"
#include "platform/names.h"
#include "platform/terminal.h"
#include "sd_contract.h"

namespace sd {

namespace {

// The temporary file's name, for the console handler that removes it when the download is
// interrupted; empty when there is none.
char g_temporary[MAX_PATH];

// The address of the download an interrupt ends, for its reason line.
char g_interrupted_address[8192];

// An interrupt ends the download: the temporary file goes (it is open, and shared for deletion,
// so it goes when the process ends), the progress line is cleared, and the run ends as an
// interrupted program does, never with a status that says it stored something.
BOOL WINAPI remove_temporary_on_interrupt(DWORD) {
  if (g_temporary[0] != '\0') DeleteFileA(g_temporary);
  clear_progress_line_after_signal();
  if (g_interrupted_address[0] != '\0')
    report({kTransferFailed, "interrupted"}, g_interrupted_address);
  std::fflush(stderr);
  ExitProcess(STATUS_CONTROL_C_EXIT);
  return TRUE;
}

}  // namespace

void clear_progress_line_after_signal() {
  // A console handler runs in a thread of its own. The line may be the keeper's, drawn where the
  // cursor stands: that row is blanked, and the cursor put at its start (a line never wraps).
  CONSOLE_SCREEN_BUFFER_INFO info;
  HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
  if (!GetConsoleScreenBufferInfo(console, &info)) return;
  std::fflush(stderr);
  const COORD start = {0, info.dwCursorPosition.Y};
  DWORD blanked = 0;
  FillConsoleOutputCharacterW(console, L' ', static_cast<DWORD>(info.dwSize.X), start, &blanked);
  SetConsoleCursorPosition(console, start);
}

void say_on_interrupt(const std::string& address) {
  if (address.size() >= sizeof g_interrupted_address) return;
  std::memcpy(g_interrupted_address, address.c_str(), address.size() + 1);
  SetConsoleCtrlHandler(remove_temporary_on_interrupt, TRUE);
}

std::size_t progress_line_room() {
  return terminal_width() - 3;
}

namespace {

// The progress line as the console holds it: where it begins and how many cells it takes. The
// console is drawn on with its own calls, which every Windows console (and Wine's) honours: it
// processes no escape sequence unless a program asks it to.
struct ConsoleLine {
  bool shown = false;
  COORD start = {0, 0};
  DWORD cells = 0;
};
ConsoleLine g_line;

// The text of the ANSI code page, which names are written in, as the console's characters.
std::wstring console_text(const std::string& text) {
  if (text.empty()) return L"";
  std::wstring wide(text.size(), L'\0');
  const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                         wide.data(), static_cast<int>(wide.size()));
  wide.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return wide;
}

// Writes `text`, of the ANSI code page, where the console's cursor stands, as its characters.
void write_console(HANDLE console, const std::string& text) {
  std::fflush(stderr);
  const std::wstring wide = console_text(text);
  DWORD written = 0;
  WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}

}  // namespace

void write_reasons_on_terminal() {
  write_reasons_with([](const std::string& line) {
    if (stderr_is_terminal()) {
      write_console(GetStdHandle(STD_ERROR_HANDLE), line);
    } else {
      std::fputs(line.c_str(), stderr);
    }
  });
}

void draw_progress_line(const std::string& line, std::size_t) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
  if (!GetConsoleScreenBufferInfo(console, &info)) return;  // no console: nothing is drawn
  std::fflush(stderr);
  // Drawn again where it began, unless something moved the cursor off its row meanwhile.
  if (!g_line.shown || info.dwCursorPosition.Y != g_line.start.Y) {
    g_line = {true, {0, info.dwCursorPosition.Y}, 0};
  }
  SetConsoleCursorPosition(console, g_line.start);
  write_console(console, line);
  CONSOLE_SCREEN_BUFFER_INFO after;
  GetConsoleScreenBufferInfo(console, &after);
  const DWORD cells = static_cast<DWORD>(
      (after.dwCursorPosition.Y - g_line.start.Y) * after.dwSize.X + after.dwCursorPosition.X);
  // What the line drawn before took beyond this one is blanked; the cursor stays at the end.
  if (g_line.cells > cells) {
    DWORD blanked = 0;
    FillConsoleOutputCharacterW(console, L' ', g_line.cells - cells, after.dwCursorPosition,
                                &blanked);
  }
  g_line.cells = cells;
}

void erase_progress_line() {
  if (!g_line.shown) return;
  g_line.shown = false;
  HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
  DWORD blanked = 0;
  std::fflush(stderr);
  FillConsoleOutputCharacterW(console, L' ', g_line.cells, g_line.start, &blanked);
  SetConsoleCursorPosition(console, g_line.start);
}

bool stderr_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::size_t terminal_width() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) && info.dwSize.X > 20) {
    return static_cast<std::size_t>(info.dwSize.X);
  }
  return 80;
}

std::string folder_of(const std::string& path) {
  // Walked a character at a time: the second byte of a character may be 0x5C.
  std::size_t slash = std::string::npos;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\' || path[i] == '/') {
      slash = i;
    } else if (lead_byte(static_cast<unsigned char>(path[i]))) {
      ++i;
    }
  }
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string make_folder(const std::string& folder) {
  if (!CreateDirectoryA(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return "the folder cannot be made";
  }
  return "";
}

FILE* create_temporary(const std::string& folder, std::string* path, std::string* error) {
  SetConsoleCtrlHandler(remove_temporary_on_interrupt, TRUE);
  if (GetTempFileNameA(folder.c_str(), "sd-", 0, g_temporary) == 0) {
    g_temporary[0] = '\0';
    *error = "no temporary file";
    return nullptr;
  }
  *path = g_temporary;
  // Shared for deletion: an interrupt removes it while it is still open.
  HANDLE handle = CreateFileA(g_temporary, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  const int fd = handle == INVALID_HANDLE_VALUE
                     ? -1
                     : _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | _O_WRONLY);
  FILE* file = fd < 0 ? nullptr : _fdopen(fd, "wb");
  if (file == nullptr) {
    *error = "the temporary file cannot be opened";
    if (fd >= 0) {
      _close(fd);
    } else if (handle != INVALID_HANDLE_VALUE) {
      CloseHandle(handle);
    }
    remove_temporary(*path);
  }
  return file;
}

namespace {

// What is never a picture's own file: a folder, a link or junction (a reparse point), a device.
constexpr DWORD kNoFile =
    FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;

bool last_write_time(const std::string& path, WIN32_FILE_ATTRIBUTE_DATA* data) {
  return GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, data) &&
         !(data->dwFileAttributes & kNoFile);
}

// Which file a handle has open (its volume and index) and as what (size, last write).
std::string which_file(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & kNoFile)) return "";
  return std::to_string(info.dwVolumeSerialNumber) + " " + std::to_string(info.nFileIndexHigh) +
         ":" + std::to_string(info.nFileIndexLow) + " " + std::to_string(info.nFileSizeHigh) + ":" +
         std::to_string(info.nFileSizeLow) + " " +
         std::to_string(info.ftLastWriteTime.dwHighDateTime) + ":" +
         std::to_string(info.ftLastWriteTime.dwLowDateTime);
}

// Opens what stands at `path` itself, never what a reparse point leads to.
HANDLE open_standing(const std::string& path, DWORD access) {
  return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

std::string file_identity(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!last_write_time(path, &data)) return "";
  const unsigned long long size =
      (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  const unsigned long long time =
      (static_cast<unsigned long long>(data.ftLastWriteTime.dwHighDateTime) << 32) |
      data.ftLastWriteTime.dwLowDateTime;
  return std::to_string(size) + " " + std::to_string(time);
}

void record_origin(const std::string& path, const std::string& url, const std::string& asked,
                   const Validators& validators, const std::string& charset) {
  WIN32_FILE_ATTRIBUTE_DATA before;
  const bool timed = last_write_time(path, &before);
  const std::string identity = file_identity(path);
  if (FILE* zone = std::fopen((path + kOriginStream).c_str(), "w")) {
    std::fprintf(zone, kOriginStreamFormat, url.c_str());
    if (!asked.empty()) std::fprintf(zone, "%s%s\n", kAskedStreamKey, asked.c_str());
    if (!charset.empty()) std::fprintf(zone, "%s%s\n", kCharsetStreamKey, charset.c_str());
    if (!validators.etag.empty())
      std::fprintf(zone, "%s%s\n", kEtagStreamKey, validators.etag.c_str());
    if (!validators.last_modified.empty()) {
      std::fprintf(zone, "%s%s\n", kLastModifiedStreamKey, validators.last_modified.c_str());
    }
    if (!identity.empty()) std::fprintf(zone, "%s%s\n", kStoredStreamKey, identity.c_str());
    std::fclose(zone);
  }
  // Writing a stream of the file may count as writing the file: its time is put back, so that
  // the identity recorded stays the file's.
  if (!timed) return;
  HANDLE file = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  SetFileTime(file, nullptr, nullptr, &before.ftLastWriteTime);
  CloseHandle(file);
}

namespace {

// The value of the line "KEY=value" of the file's origin stream; empty without one.
std::string stream_value(const std::string& path, const char* key) {
  std::string value;
  if (FILE* zone = std::fopen((path + kOriginStream).c_str(), "r")) {
    char line[16 * 1024];
    const std::size_t length = std::strlen(key);
    while (value.empty() && std::fgets(line, sizeof line, zone) != nullptr) {
      if (std::strncmp(line, key, length) != 0) continue;
      value = line + length;
      while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    }
    std::fclose(zone);
  }
  return value;
}

}  // namespace

Validators recorded_validators(const std::string& path, std::string* identity) {
  *identity = stream_value(path, kStoredStreamKey);
  return {stream_value(path, kEtagStreamKey), stream_value(path, kLastModifiedStreamKey)};
}

StandingFile::StandingFile(const std::string& path) : path_(path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    kind_ = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Kind::kNothing
                                                                           : Kind::kOther;
    return;
  }
  kind_ = Kind::kOther;
  if (attributes & kNoFile) return;
  const HANDLE handle = open_standing(path, GENERIC_READ);
  if (handle == INVALID_HANDLE_VALUE) return;
  identity_ = GetFileType(handle) == FILE_TYPE_DISK ? which_file(handle) : "";
  const int fd = identity_.empty()
                     ? -1
                     : _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return;
  }
  file_ = _fdopen(fd, "rb");
  if (file_ == nullptr) {
    _close(fd);
    return;
  }
  kind_ = Kind::kRegular;
}

StandingFile::~StandingFile() {
  if (file_ != nullptr) std::fclose(file_);
}

bool StandingFile::still_there() const {
  if (file_ == nullptr) return false;
  const HANDLE opened = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file_)));
  if (which_file(opened) != identity_) return false;
  const HANDLE named = open_standing(path_, FILE_READ_ATTRIBUTES);
  if (named == INVALID_HANDLE_VALUE) return false;
  const bool same = which_file(named) == identity_;
  CloseHandle(named);
  return same;
}

bool StandingFile::record(const std::string& url, const std::string& asked,
                          const Validators& validators, const std::string& charset) {
  // The record is a stream of the file's, written by name: the name must still be the file.
  if (!still_there()) return false;
  record_origin(path_, url, asked, validators, charset);
  return true;
}

bool recorded_origin(const std::string& path, std::string* url) {
  *url = stream_value(path, kOriginStreamKey);
  return !url->empty();
}

std::string recorded_charset(const std::string& path) {
  return stream_value(path, kCharsetStreamKey);
}

bool recorded_asked(const std::string& path, std::string* asked) {
  *asked = stream_value(path, kAskedStreamKey);
  return !asked->empty();
}

std::string move_into_place(const std::string& temporary, const std::string& destination) {
  if (!MoveFileExA(temporary.c_str(), destination.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return "the file cannot be moved into place";
  }
  g_temporary[0] = '\0';
  return "";
}

void remove_temporary(const std::string& path) {
  DeleteFileA(path.c_str());
  g_temporary[0] = '\0';
}

FILE* open_plan(const std::string& path) {
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
  if (descriptor < 0) {
    CloseHandle(file);
    return nullptr;
  }
  FILE* opened = _fdopen(descriptor, "rb");
  if (opened == nullptr) _close(descriptor);
  return opened;
}

}  // namespace sd
