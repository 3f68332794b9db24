// The downloader's operating-system layer on POSIX systems.

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/outcome.h"
#include "platform/files.h"
#include "platform/posix_only.h"
#include "platform/signals_posix.h"
#include "platform/terminal.h"
#include "sd_contract.h"

namespace sd {

namespace {

// The temporary file's name, for the signal handler that removes it when the download is
// interrupted; empty when there is none.
char g_temporary[4096];
// Standard error is a terminal, where the progress line may stand.
bool g_terminal = false;

// The reason line an interrupt prints, made ready before.
char g_interrupted_line[8192];
// Stays 0 until say_on_interrupt has stored a whole line; the handler prints no reason while it is
// 0.
std::size_t g_interrupted_length = 0;

// Runs inside a signal handler, so it keeps to calls such as unlink, write and raise that POSIX
// allows there, and uses only buffers filled beforehand.
void remove_temporary_and_exit(int sig) {
  if (g_temporary[0] != '\0') unlink(g_temporary);
  // The progress line (and the ^C the terminal echoed after it) is cleared.
  clear_progress_line_after_signal();
  if (g_interrupted_length > 0) {
    const ssize_t written = write(STDERR_FILENO, g_interrupted_line, g_interrupted_length);
    (void)written;
  }
  // With the default action restored, the raised signal ends the process once the handler returns,
  // so the parent sees a death by that signal and not an exit status.
  signal(sig, SIG_DFL);
  raise(sig);
}

void remove_on_signals() {
  g_terminal = isatty(STDERR_FILENO) == 1;
  struct sigaction action = {};
  action.sa_handler = remove_temporary_and_exit;
  for (int sig : kEndingSignals) sigaction(sig, &action, nullptr);
  sigaction(SIGPIPE, &action, nullptr);
}

// The mask can only be read by setting it, so it is put back at once. A mask of 022 gives 0666 &
// ~022 = 0644.
mode_t file_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

std::size_t progress_line_room() {
  return terminal_width() - 3;
}

namespace {

// The columns of the progress line on the screen; 0 when none is. Read by a signal handler.
volatile sig_atomic_t g_drawn_columns = 0;

void write_all(const char* bytes, std::size_t length) {
  while (length > 0) {
    const ssize_t written = write(STDERR_FILENO, bytes, length);
    if (written <= 0 && errno != EINTR) return;  // the terminal is gone
    if (written > 0) bytes += written, length -= static_cast<std::size_t>(written);
  }
}

// Clears a progress line of `drawn` columns and the two of a control key's echo after it, with
// only what a signal handler may do. A terminal that rewraps its lines as it narrows (tmux, most
// of today's) has made a line drawn wider several rows, the cursor at its end: as many
// backspaces as it has columns go back to its start (such a terminal backs over the rows it
// wrapped, and one that does not stops at the row's start, where its line begins), and
// everything from there is cleared. Otherwise the line is one row.
void erase_columns(std::size_t drawn) {
  if (terminal_width() < drawn + 3) {
    char back[256];
    std::memset(back, '\b', sizeof back);
    for (std::size_t left = drawn + 2; left > 0;) {
      const std::size_t now = left < sizeof back ? left : sizeof back;
      write_all(back, now);
      left -= now;
    }
    write_all("\033[J", 3);
  } else {
    write_all("\r\033[K", 4);
  }
}

}  // namespace

void draw_progress_line(const std::string& line, std::size_t columns) {
  if (g_drawn_columns > 0 && terminal_width() < static_cast<std::size_t>(g_drawn_columns) + 3) {
    erase_columns(static_cast<std::size_t>(g_drawn_columns));  // narrowed since it was drawn
  }
  const std::string drawn = "\r" + line + "\033[K";
  g_drawn_columns = 0;  // while it is being written, a signal clears the row it is on
  write_all(drawn.data(), drawn.size());
  g_drawn_columns = static_cast<sig_atomic_t>(columns);
}

void erase_progress_line() {
  const std::size_t drawn = static_cast<std::size_t>(g_drawn_columns);
  if (drawn == 0) return;
  g_drawn_columns = 0;
  erase_columns(drawn);
}

void clear_progress_line_after_signal() {
  if (!g_terminal) return;
  const std::size_t drawn = static_cast<std::size_t>(g_drawn_columns);
  g_drawn_columns = 0;
  erase_columns(drawn);
}

void say_on_interrupt(const std::string& address) {
  const std::string line = "sd.exe: " + printable(address) + ": interrupted\n";
  if (line.size() > sizeof g_interrupted_line) return;
  // A signal during the copy must not print a half-written line, so the length is 0 until the
  // bytes are in place.
  g_interrupted_length = 0;
  std::memcpy(g_interrupted_line, line.data(), line.size());
  g_interrupted_length = line.size();
  remove_on_signals();
}

void write_reasons_on_terminal() {}

bool stderr_is_terminal() {
  return isatty(STDERR_FILENO) == 1;
}

std::size_t terminal_width() {
  struct winsize size = {};
  // A width of 20 or less, including the 0 of a terminal that reports no size, counts as unknown.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 20) return size.ws_col;
  return 80;
}

std::string folder_of(const std::string& path) {
  // "a/b.txt" gives "a", "b.txt" gives "." and "/b.txt" gives "/", where the plain substring would
  // be empty.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string make_folder(const std::string& folder) {
  if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return std::strerror(errno);
  return "";
}

FILE* create_temporary(const std::string& folder, std::string* path, std::string* error) {
  const std::string pattern = folder + "/.sd-download-XXXXXX";
  // The longest pattern is one byte shorter than the buffer, which leaves room for the terminating
  // zero.
  if (pattern.size() >= sizeof g_temporary) {
    *error = "name too long";
    return nullptr;
  }
  // mkostemp fills in the name in the very buffer the handler reads, and the handlers are
  // installed first, so the file never exists without something to remove it on an interrupt.
  std::memcpy(g_temporary, pattern.c_str(), pattern.size() + 1);
  remove_on_signals();
  const int fd = mkostemp(g_temporary, O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    g_temporary[0] = '\0';
    return nullptr;
  }
  *path = g_temporary;
  // mkostemp creates the file with mode 0600; this gives it the permissions an ordinarily created
  // file would have.
  FILE* file = fchmod(fd, file_mode()) == 0 ? fdopen(fd, "wb") : nullptr;
  if (file == nullptr) {
    *error = std::strerror(errno);
    // A failed fdopen leaves the descriptor open. The reason is taken from errno before this, as
    // close and unlink may change it.
    close(fd);
    remove_temporary(*path);
  }
  return file;
}

namespace {

// A file's size and modification time, as records keep them.
std::string identity_of(const struct stat& status) {
  return std::to_string(status.st_size) + " " + std::to_string(status.st_mtim.tv_sec) + "." +
         std::to_string(status.st_mtim.tv_nsec);
}

// Which file it is (its device and number) and as what (identity_of).
std::string which_file(const struct stat& status) {
  return std::to_string(status.st_dev) + " " + std::to_string(status.st_ino) + " " +
         identity_of(status);
}

// Writes a record with `set` and `remove` (an attribute's name, and its value for `set`).
template <class Set, class Remove>
void write_record(const std::string& identity, const std::string& url, const std::string& asked,
                  const Validators& validators, const std::string& charset, Set set,
                  Remove remove) {
  set(kOriginAttribute, url);
  for (const auto& [name, value] :
       {std::make_pair(kAskedAttribute, &asked), std::make_pair(kCharsetAttribute, &charset),
        std::make_pair(kEtagAttribute, &validators.etag),
        std::make_pair(kLastModifiedAttribute, &validators.last_modified),
        std::make_pair(kStoredAttribute, &identity)}) {
    if (value->empty()) {
      remove(name);
    } else {
      set(name, *value);
    }
  }
}

// Records on the open descriptor: the file itself, whatever its name has come to.
void record_on(int fd, const std::string& url, const std::string& asked,
               const Validators& validators, const std::string& charset) {
  struct stat status;
  if (fstat(fd, &status) != 0) return;
  // Extended attributes change no modification time.
  write_record(
      identity_of(status), url, asked, validators, charset,
      [fd](const char* name, const std::string& value) {
        fsetxattr(fd, name, value.data(), value.size(), 0);
      },
      [fd](const char* name) { fremovexattr(fd, name); });
}

}  // namespace

std::string file_identity(const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return "";
  return identity_of(status);
}

void record_origin(const std::string& path, const std::string& url, const std::string& asked,
                   const Validators& validators, const std::string& charset) {
  const std::string identity = file_identity(path);
  if (identity.empty()) return;  // no regular file: a link is never followed
  write_record(
      identity, url, asked, validators, charset,
      [&](const char* name, const std::string& value) {
        lsetxattr(path.c_str(), name, value.data(), value.size(), 0);
      },
      [&](const char* name) { lremovexattr(path.c_str(), name); });
}

StandingFile::StandingFile(const std::string& path) : path_(path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    kind_ = errno == ENOENT ? Kind::kNothing : Kind::kOther;  // a link gives ELOOP
    return;
  }
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      (file_ = fdopen(fd, "rb")) == nullptr) {
    close(fd);
    kind_ = Kind::kOther;
    return;
  }
  kind_ = Kind::kRegular;
  identity_ = which_file(status);
}

StandingFile::~StandingFile() {
  if (file_ != nullptr) std::fclose(file_);
}

bool StandingFile::still_there() const {
  if (file_ == nullptr) return false;
  struct stat opened, named;
  if (fstat(fileno(file_), &opened) != 0 || lstat(path_.c_str(), &named) != 0) return false;
  return which_file(opened) == identity_ && which_file(named) == identity_;
}

bool StandingFile::record(const std::string& url, const std::string& asked,
                          const Validators& validators, const std::string& charset) {
  if (!still_there()) return false;
  record_on(fileno(file_), url, asked, validators, charset);
  return true;
}

Validators recorded_validators(const std::string& path, std::string* identity) {
  Validators validators;
  identity->clear();
  for (const auto& [name, value] :
       {std::make_pair(kEtagAttribute, &validators.etag),
        std::make_pair(kLastModifiedAttribute, &validators.last_modified),
        std::make_pair(kStoredAttribute, identity)}) {
    char text[1024];
    const ssize_t size = lgetxattr(path.c_str(), name, text, sizeof text);
    if (size > 0) value->assign(text, static_cast<std::size_t>(size));
  }
  return validators;
}

namespace {

bool recorded(const std::string& path, const char* name, std::string* text) {
  char value[16 * 1024];
  const ssize_t size = lgetxattr(path.c_str(), name, value, sizeof value);
  if (size < 0) return false;
  text->assign(value, static_cast<std::size_t>(size));
  return true;
}

}  // namespace

bool recorded_origin(const std::string& path, std::string* url) {
  return recorded(path, kOriginAttribute, url);
}

bool recorded_asked(const std::string& path, std::string* asked) {
  return recorded(path, kAskedAttribute, asked);
}

std::string recorded_charset(const std::string& path) {
  std::string charset;
  recorded(path, kCharsetAttribute, &charset);
  return charset;
}

std::string move_into_place(const std::string& temporary, const std::string& destination) {
  if (std::rename(temporary.c_str(), destination.c_str()) != 0) return std::strerror(errno);
  // Forgotten only after the rename has succeeded; after a failure the handler can still remove
  // the file.
  g_temporary[0] = '\0';
  return "";
}

void remove_temporary(const std::string& path) {
  unlink(path.c_str());
  g_temporary[0] = '\0';
}

FILE* unnamed_file(const std::string& folder) {
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A file system without unnamed files: a named one, whose name goes at once.
    std::string pattern = folder + "/ahead-XXXXXX";
    fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) unlink(pattern.c_str());
  }
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "w+b");
  if (file == nullptr) close(fd);
  return file;
}

FILE* open_plan(const std::string& path) {
  return std::fopen(path.c_str(), "rbe");
}

bool empty_file(FILE* file) {
  std::rewind(file);
  return ftruncate(fileno(file), 0) == 0;
}

namespace {

// True for an address of this machine's loopback (127.0.0.0/8, ::1, and ::ffff:127.0.0.0/104).
bool loopback(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// The largest receive buffer a program may ask for (net.core.rmem_max); 0 when it cannot be read.
long receive_buffer_limit() {
  static const long limit = [] {
    long value = 0;
    if (FILE* file = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
      if (std::fscanf(file, "%ld", &value) != 1) value = 0;
      std::fclose(file);
    }
    return value;
  }();
  return limit;
}

}  // namespace

int open_connection_socket(int family, int type, int protocol, const void* address,
                           unsigned length) {
  const int fd = socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return -1;
  constexpr long kReceiveBuffer = 4L << 20;
  const auto* to = static_cast<const sockaddr*>(address);
  // A buffer set by hand ends the kernel's tuning of it: only one as large as asked is worth it.
  if (length >= sizeof(sockaddr) && !loopback(to) && receive_buffer_limit() >= kReceiveBuffer) {
    const int bytes = static_cast<int>(kReceiveBuffer);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  return fd;
}

bool begin_connect(int socket, const void* address, unsigned length) {
  const int flags = fcntl(socket, F_GETFL);
  if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  return connect(socket, static_cast<const sockaddr*>(address), length) == 0 ||
         errno == EINPROGRESS;
}

std::string peer_address(int socket) {
  sockaddr_storage there = {};
  socklen_t size = sizeof there;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&there), &size) != 0) return "";
  return std::string(reinterpret_cast<const char*>(&there), size);
}

int begin_connect_to(const std::string& address) {
  sockaddr_storage there = {};
  if (address.size() < sizeof(sockaddr) || address.size() > sizeof there) return -1;
  std::memcpy(&there, address.data(), address.size());
  const auto size = static_cast<unsigned>(address.size());
  const int fd = open_connection_socket(there.ss_family, SOCK_STREAM, IPPROTO_TCP, &there, size);
  if (fd >= 0 && !begin_connect(fd, &there, size)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool connect_completed(int socket) {
  pollfd connecting = {socket, POLLOUT, 0};
  int error = 0;
  socklen_t size = sizeof error;
  return poll(&connecting, 1, 0) == 1 && (connecting.revents & POLLOUT) != 0 &&
         getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

bool connection_is_stale(int socket) {
  pollfd idle = {socket, POLLIN, 0};
  // The timeout of 0 makes poll answer at once. Hang-ups and errors are reported without being
  // asked for, and a failure of poll itself also counts as stale.
  return poll(&idle, 1, 0) != 0;  // readable, hung up, or no socket at all
}

int close_connection(int socket) {
  return close(socket);
}

namespace {

int port_of(const sockaddr_storage& where) {
  if (where.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&where)->sin_port);
  }
  if (where.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&where)->sin6_port);
  }
  return -1;
}

}  // namespace

bool connection_ports(int socket, int* local, int* remote) {
  sockaddr_storage here = {}, there = {};
  socklen_t size = sizeof here;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&here), &size) != 0) return false;
  size = sizeof there;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&there), &size) != 0) return false;
  *local = port_of(here);
  *remote = port_of(there);
  return *local >= 0 && *remote >= 0;
}

void end_connection(int socket) {
  shutdown(socket, SHUT_RDWR);
}

struct PendingLookup {
  std::mutex mutex;
  bool answered = false;
  std::vector<std::string> addresses;  // none: not found
};

std::shared_ptr<PendingLookup> start_look_up(const std::string& host, void (*answered)()) {
  const auto lookup = std::make_shared<PendingLookup>();
  std::thread([lookup, host, answered] {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const bool found = getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0;
    std::vector<std::string> texts;
    for (addrinfo* entry = found ? list : nullptr; entry != nullptr; entry = entry->ai_next) {
      char text[NI_MAXHOST];
      if (getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0,
                      NI_NUMERICHOST) != 0) {
        continue;
      }
      const std::string address =
          entry->ai_family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
      bool seen = false;
      for (const std::string& earlier : texts) seen = seen || earlier == address;
      if (!seen) texts.push_back(address);
    }
    if (list != nullptr) freeaddrinfo(list);
    {
      const std::lock_guard<std::mutex> lock(lookup->mutex);
      lookup->answered = true;
      lookup->addresses = texts;
    }
    if (answered != nullptr) answered();
  }).detach();
  return lookup;
}

Lookup look_up_answer(const PendingLookup* lookup, std::vector<std::string>* addresses) {
  if (lookup == nullptr) return Lookup::kLeftToTheLibrary;
  const std::lock_guard<std::mutex> lock(const_cast<PendingLookup*>(lookup)->mutex);
  if (!lookup->answered) return Lookup::kUnderWay;
  if (lookup->addresses.empty()) return Lookup::kNotFound;
  *addresses = lookup->addresses;
  return Lookup::kFound;
}

}  // namespace sd
