// The downloader's own platform layer for POSIX systems: the output file and the terminal.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include "output_file.h"
#include "platform.h"

namespace sd {

namespace {

// The temporary file's name, for the signal handler that removes it when the download is
// interrupted.
char g_temporary[4096];

// Uses only calls that POSIX allows in a signal handler. With the default action back in place,
// the raised signal ends the process, so its parent sees a death by that signal and not a normal
// exit.
void remove_temporary_and_exit(int sig) {
  if (g_temporary[0] != '\0') unlink(g_temporary);
  signal(sig, SIG_DFL);
  raise(sig);
}

void remove_on_signals() {
  struct sigaction action = {};
  action.sa_handler = remove_temporary_and_exit;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaction(sig, &action, nullptr);
}

// "a/b.png" gives "a", "b.png" gives "." and "/b.png" gives "/", where the plain cut would give an
// empty name.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The mask can only be read by setting it, so it is put back at once. A mask of 022 gives 0644.
mode_t file_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

OutputFile::~OutputFile() {
  discard();
}

Outcome OutputFile::open(const std::string& destination) {
  destination_ = destination;
  const std::string folder = folder_of(destination);
  // Makes the last folder of the path only; a missing parent fails here.
  if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return failure(std::strerror(errno));
  // In the destination's own folder, so that the rename in commit() stays within one file system.
  const std::string pattern = folder + "/.sd-download-XXXXXX";
  if (pattern.size() >= sizeof g_temporary) return failure("name too long");
  std::memcpy(g_temporary, pattern.c_str(), pattern.size() + 1);
  remove_on_signals();
  const int fd = mkostemp(g_temporary, O_CLOEXEC);
  if (fd < 0) {
    g_temporary[0] = '\0';
    return failure(std::strerror(errno));
  }
  file_ = fdopen(fd, "wb");
  return {};
}

Outcome OutputFile::commit(const std::string& origin_url) {
  const int fd = fileno(file_);
  // mkostemp makes the file readable by its owner alone; the usual mode is set before the file
  // appears at the destination.
  fchmod(fd, file_mode());
  // Download tools record where a file came from; the crawler reads it for the page file.
  fsetxattr(fd, "user.xdg.origin.url", origin_url.data(), origin_url.size(), 0);
  const bool flushed = std::fflush(file_) == 0;
  const int flush_errno = errno;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!flushed || !closed) {
    discard();
    return failure(std::strerror(flushed ? errno : flush_errno));
  }
  if (std::rename(g_temporary, destination_.c_str()) != 0) {
    // The reason is taken before discard(), whose unlink may change errno.
    const Outcome outcome = failure(std::strerror(errno));
    discard();
    return outcome;
  }
  // The temporary name is gone after the rename; clearing it leaves discard() and the signal
  // handler nothing to remove.
  g_temporary[0] = '\0';
  return {};
}

void OutputFile::discard() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  if (g_temporary[0] != '\0') unlink(g_temporary);
  g_temporary[0] = '\0';
}

bool stderr_is_terminal() {
  return isatty(STDERR_FILENO) == 1;
}

std::size_t terminal_width() {
  struct winsize size = {};
  // A width of 20 or less, 0 included, counts as unknown.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 20) return size.ws_col;
  return 80;
}

}  // namespace sd
