// The downloader's own platform layer for Windows: the output file and the console.

#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "output_file.h"
#include "platform.h"

namespace sd {

namespace {

// The temporary file's name, for the console handler that removes it when the download is
// interrupted.
char g_temporary[MAX_PATH];

BOOL WINAPI remove_temporary(DWORD) {
  if (g_temporary[0] != '\0') DeleteFileA(g_temporary);
  return FALSE;
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

OutputFile::~OutputFile() {
  discard();
}

Outcome OutputFile::open(const std::string& destination) {
  destination_ = destination;
  const std::string folder = folder_of(destination);
  if (!CreateDirectoryA(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return failure("the folder cannot be made");
  }
  SetConsoleCtrlHandler(remove_temporary, TRUE);
  if (GetTempFileNameA(folder.c_str(), "sd-", 0, g_temporary) == 0) {
    g_temporary[0] = '\0';
    return failure("no temporary file");
  }
  file_ = std::fopen(g_temporary, "wb");
  if (file_ == nullptr) return failure(std::strerror(errno));
  return {};
}

Outcome OutputFile::commit(const std::string& origin_url) {
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!closed) {
    discard();
    return failure(std::strerror(errno));
  }
  if (!MoveFileExA(g_temporary, destination_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    discard();
    return failure("the file cannot be moved into place");
  }
  g_temporary[0] = '\0';
  // Marked as browsers mark downloads; the crawler reads the page's address from it.
  if (FILE* zone = std::fopen((destination_ + ":Zone.Identifier").c_str(), "w")) {
    std::fprintf(zone, "[ZoneTransfer]\nZoneId=3\nHostUrl=%s\n", origin_url.c_str());
    std::fclose(zone);
  }
  return {};
}

void OutputFile::discard() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  if (g_temporary[0] != '\0') DeleteFileA(g_temporary);
  g_temporary[0] = '\0';
}

bool stderr_is_terminal() {
  return _isatty(_fileno(stderr)) != 0;
}

std::size_t terminal_width() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) && info.dwSize.X > 20) {
    return static_cast<std::size_t>(info.dwSize.X);
  }
  return 80;
}

}  // namespace sd
