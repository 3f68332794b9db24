// The channel between an sd.exe run and the keeper, on a local socket.
//
// An sd.exe run connects to the keeper's socket and sends one request: a header (the tag "SDJ1"
// and the length of what follows) carrying three descriptors (its standard output, its standard
// error, its working folder), then its address, its destination and its environment entries,
// each ended by a NUL byte. The keeper does the download with those. It answers with 'T' and the
// path of the download's temporary file, ended by a NUL byte, when it makes one (the run removes
// it should the keeper end before the download does), and at the end with 'S' and one byte,
// the exit status. The run that handed the download over announces that it was interrupted by
// closing its side for writing; the keeper, seeing that (or the run's end), gives the download
// up, and still answers. A run that is not its crawler's is answered 'R' (refused) at once, and
// does its download itself.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "outcome.h"
#include "platform.h"
#include "sd_contract.h"

extern char** environ;

namespace sd {

namespace {

constexpr char kTag[4] = {'S', 'D', 'J', '1'};
// The most a request may hold: an address and a destination of the crawler's (100 KB each at
// the most) and an environment.
constexpr std::uint32_t kMaxRequest = 4u << 20;
constexpr int kDescriptors = 3;  // standard output, standard error, working folder

struct Header {
  char tag[4];
  std::uint32_t length;
};

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool receive_all(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = recv(fd, data, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// --- The sd.exe side ---

volatile sig_atomic_t g_signal = 0;

void note_signal(int sig) {
  g_signal = sig;
}

const int kInterrupting[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

enum Answer { kAnswered, kRefusedByKeeper, kKeeperEnded };

// Waits for the keeper's answer; an interrupting signal meanwhile is passed on as the end of
// the request. When the keeper ended without answering, the temporary file it named is removed.
Answer await_answer(int fd, unsigned char* status) {
  bool passed_on = false;
  std::string said, temporary;
  for (;;) {
    // The keeper's messages so far.
    while (!said.empty()) {
      if (said[0] == 'S' && said.size() >= 2) {
        *status = static_cast<unsigned char>(said[1]);
        return kAnswered;
      }
      if (said[0] == 'R') return kRefusedByKeeper;
      const std::size_t end = said.find('\0');
      if (said[0] != 'T' || end == std::string::npos) break;
      temporary = said.substr(1, end - 1);
      said.erase(0, end + 1);
    }
    if (g_signal != 0 && !passed_on) {
      shutdown(fd, SHUT_WR);
      passed_on = true;
    }
    // A signal between the check above and the wait below is seen at the next turn.
    pollfd ready = {fd, POLLIN, 0};
    const int count = poll(&ready, 1, 100);
    if (count < 0 && errno != EINTR) return kKeeperEnded;
    if (count <= 0) continue;
    char chunk[512];
    const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got > 0) {
      said.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      if (!temporary.empty()) unlink(temporary.c_str());
      return kKeeperEnded;
    }
  }
}

// --- The keeper's side ---

int g_served = -1;  // the connection of the download being served, -1 between downloads

// The process that started this one: the crawler, whose own downloads alone are served.
pid_t parent_of(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return -1;
  char text[1024];
  const std::size_t got = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[got] = '\0';
  // The command name, in parentheses, may hold anything: the fields go on after its last ')'.
  const char* end = std::strrchr(text, ')');
  int parent = -1;
  if (end == nullptr || std::sscanf(end + 1, " %*c %d", &parent) != 1) return -1;
  return parent;
}

bool from_our_crawler(int connection) {
  ucred peer = {};
  socklen_t size = sizeof peer;
  if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == getuid() && parent_of(peer.pid) == getppid();
}

struct Request {
  int descriptors[kDescriptors] = {-1, -1, -1};
  std::vector<char> text;
  std::vector<char*> fields;  // the address, the destination, then the environment

  ~Request() {
    for (int fd : descriptors) {
      if (fd >= 0) close(fd);
    }
  }
};

bool receive_request(int connection, Request* request) {
  // A run that connects and then says nothing does not hold the keeper up for long.
  const timeval patience = {5, 0};
  setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  Header header = {};
  iovec part = {&header, sizeof header};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kDescriptors)] = {};
  msghdr message = {};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = recvmsg(connection, &message, MSG_CMSG_CLOEXEC | MSG_WAITALL);
  std::size_t descriptors = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (descriptors < kDescriptors) {
        request->descriptors[descriptors++] = fd;
      } else {
        close(fd);
      }
    }
  }
  if (got != static_cast<ssize_t>(sizeof header) || (message.msg_flags & MSG_CTRUNC) != 0 ||
      descriptors != kDescriptors || std::memcmp(header.tag, kTag, sizeof kTag) != 0 ||
      header.length == 0 || header.length > kMaxRequest) {
    return false;
  }
  request->text.resize(header.length);
  if (!receive_all(connection, request->text.data(), header.length)) return false;
  if (request->text.back() != '\0') return false;
  for (std::size_t start = 0; start < request->text.size();) {
    request->fields.push_back(&request->text[start]);
    start += std::strlen(&request->text[start]) + 1;
  }
  return request->fields.size() >= 2;
}

// Where the socket is, to remove it and its folder when the keeper ends.
std::string socket_path(int listener) {
  sockaddr_un where = {};
  socklen_t size = sizeof where;
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&where), &size) != 0 ||
      where.sun_family != AF_UNIX || where.sun_path[0] == '\0') {
    return "";
  }
  return std::string(where.sun_path, strnlen(where.sun_path, sizeof where.sun_path));
}

int serve(Download download, int connection, Request& request, int nothing) {
  dup2(request.descriptors[0], STDOUT_FILENO);
  dup2(request.descriptors[1], STDERR_FILENO);
  const bool in_folder = fchdir(request.descriptors[2]) == 0;
  std::vector<char*> environment(request.fields.begin() + 2, request.fields.end());
  environment.push_back(nullptr);
  char** own_environment = environ;
  environ = environment.data();
  g_served = connection;
  const int status =
      in_folder ? download(request.fields[0], request.fields[1])
                : report({kWriteFailed, "could not enter the working folder"}, request.fields[0]);
  g_served = -1;
  environ = own_environment;
  dup2(nothing, STDOUT_FILENO);
  dup2(nothing, STDERR_FILENO);
  // Out of the run's folder, so that the keeper holds none of them; "/" is always there.
  if (chdir("/") != 0) std::perror("chdir");
  return status;
}

}  // namespace

int hand_over(const std::string& keeper, const char* address, const char* destination) {
  sockaddr_un where = {};
  where.sun_family = AF_UNIX;
  if (keeper.size() >= sizeof where.sun_path) return -1;
  std::memcpy(where.sun_path, keeper.c_str(), keeper.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ucred peer = {};
  socklen_t size = sizeof peer;
  const int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != getuid()) {
    if (folder >= 0) close(folder);
    close(fd);
    return -1;
  }

  std::string text = std::string(address) + '\0' + destination + '\0';
  for (char** entry = environ; *entry != nullptr; ++entry) text.append(*entry).push_back('\0');
  Header header = {};
  std::memcpy(header.tag, kTag, sizeof kTag);
  header.length = static_cast<std::uint32_t>(text.size());
  const int descriptors[kDescriptors] = {STDOUT_FILENO, STDERR_FILENO, folder};
  iovec part = {&header, sizeof header};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof descriptors)] = {};
  msghdr message = {};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof descriptors);
  std::memcpy(CMSG_DATA(c), descriptors, sizeof descriptors);

  struct sigaction noting = {}, previous[4];
  noting.sa_handler = note_signal;  // no SA_RESTART: waits end at once
  for (int i = 0; i < 4; ++i) sigaction(kInterrupting[i], &noting, &previous[i]);
  const bool sent = text.size() <= kMaxRequest &&
                    sendmsg(fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof header) &&
                    send_all(fd, text.data(), text.size());
  close(folder);
  if (!sent) {
    // Nothing was done: the download is this run's own again.
    for (int i = 0; i < 4; ++i) sigaction(kInterrupting[i], &previous[i], nullptr);
    close(fd);
    if (g_signal != 0) raise(g_signal);
    return -1;
  }
  unsigned char status = 0;
  const Answer answer = await_answer(fd, &status);
  close(fd);
  if (g_signal != 0) {
    signal(g_signal, SIG_DFL);
    raise(g_signal);
  }
  for (int i = 0; i < 4; ++i) sigaction(kInterrupting[i], &previous[i], nullptr);
  // Refused before anything was done: the download is this run's own again.
  if (answer == kRefusedByKeeper) return -1;
  if (answer == kKeeperEnded) {
    return report({kTransferFailed, "transfer failed: the keeper ended during the download"},
                  address);
  }
  return status;
}

std::string run_worker(char** argv) {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return std::strerror(errno);
  path[length] = '\0';
  char* slash = std::strrchr(path, '/');
  const std::string worker =
      std::string(path, slash == nullptr ? 0 : slash + 1 - path) + "sd-fetch";
  argv[0] = const_cast<char*>(worker.c_str());
  execv(worker.c_str(), argv);
  return worker + ": " + std::strerror(errno);
}

int serve_downloads(Download download) {
  const int lifeline = STDIN_FILENO, listener = kKeeperSocketDescriptor;
  int listening = 0;
  socklen_t size = sizeof listening;
  if (getsockopt(listener, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) {
    std::fprintf(stderr, "sd.exe: --keep: no listening socket on descriptor %d\n",
                 kKeeperSocketDescriptor);
    return kUsage;
  }
  fcntl(listener, F_SETFD, FD_CLOEXEC);
  const std::string path = socket_path(listener);
  const int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (;;) {
    pollfd ready[2] = {{lifeline, POLLIN, 0}, {listener, POLLIN, 0}};
    if (poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready[0].revents != 0) {
      char byte;
      if (read(lifeline, &byte, 1) <= 0) break;  // the crawler has ended
    }
    if ((ready[1].revents & POLLIN) == 0) continue;
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    Request request;
    if (!from_our_crawler(connection)) {
      send_all(connection, "R", 1);
    } else if (receive_request(connection, &request)) {
      const int status = serve(download, connection, request, nothing);
      const char answer[2] = {'S', static_cast<char>(status)};
      send_all(connection, answer, sizeof answer);
    }
    close(connection);
  }
  if (!path.empty()) {
    unlink(path.c_str());
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) rmdir(path.substr(0, slash).c_str());
  }
  return kOk;
}

void note_temporary(const std::string& path) {
  if (g_served < 0) return;
  const std::string message = 'T' + path + '\0';
  send_all(g_served, message.data(), message.size());
}

bool download_abandoned() {
  if (g_served < 0) return false;
  pollfd ready[2] = {{g_served, POLLIN | POLLRDHUP, 0}, {STDIN_FILENO, POLLIN, 0}};
  return poll(ready, 2, 0) > 0;
}

}  // namespace sd
