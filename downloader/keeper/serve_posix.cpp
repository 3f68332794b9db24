// The keeper's side of the channel on Linux (keeper/channel_posix.h): one download after
// another, each for an sd.exe run of the crawler that started the keeper.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/outcome.h"
#include "keeper/channel_posix.h"
#include "keeper/serve.h"
#include "keeper/wire.h"
#include "platform/files.h"
#include "sd_contract.h"

namespace sd {

namespace {

// The run whose download is being served.
struct Served {
  int connection = -1;   // -1 between downloads
  bool stopped = false;  // by Ctrl-Z
  bool gone = false;     // interrupted, or ended
};
Served g_served;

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

// A run's message: its request (or plan), and the descriptors that came with it.
struct Message {
  MessageKind kind = MessageKind::kDownload;
  Request request;
  int descriptors[kDescriptors] = {-1, -1, -1};

  ~Message() {
    for (int fd : descriptors) {
      if (fd >= 0) close(fd);
    }
  }
};

bool receive_message(int connection, Message* message) {
  // A run that connects and then says nothing does not hold the keeper up for long.
  const timeval patience = {kPatienceMs / 1000, (kPatienceMs % 1000) * 1000};
  setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  Header header = {};
  iovec part = {&header, sizeof header};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kDescriptors)] = {};
  msghdr got_message = {};
  got_message.msg_iov = &part;
  got_message.msg_iovlen = 1;
  got_message.msg_control = control;
  got_message.msg_controllen = sizeof control;
  const ssize_t got = recvmsg(connection, &got_message, MSG_CMSG_CLOEXEC | MSG_WAITALL);
  std::size_t descriptors = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&got_message); c != nullptr; c = CMSG_NXTHDR(&got_message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (descriptors < kDescriptors) {
        message->descriptors[descriptors++] = fd;
      } else {
        close(fd);
      }
    }
  }
  if (got != static_cast<ssize_t>(sizeof header) || (got_message.msg_flags & MSG_CTRUNC) != 0 ||
      descriptors != kDescriptors || !decode_header(header, &message->kind)) {
    return false;
  }
  std::string body(header.length, '\0');
  std::vector<std::string> extras;
  return receive_all(connection, &body[0], body.size()) &&
         decode_body(body, &message->request, &extras) && extras.empty();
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

// Hands the plan's downloads, each with the settings of the run that handed the plan over beneath
// its own, to the worker, to be fetched ahead in the keeper's folder. The plan is read on as the
// pass moves, with the run's folder held open for its destinations (the keeper is then in "/"):
// the plan file stays open after the crawler has removed it.
void serve_plan(const Worker& worker, const Message& message, const std::string& folder) {
  const int run_folder = fcntl(message.descriptors[2], F_DUPFD_CLOEXEC, 0);
  FILE* file = nullptr;
  if (run_folder >= 0 && fchdir(run_folder) == 0) file = open_plan(message.request.address);
  if (chdir("/") != 0) std::perror("chdir");
  worker.look_ahead(
      std::make_shared<PlanFile>(file, message.request.settings,
                                 "/proc/self/fd/" + std::to_string(run_folder) + "/",
                                 message.request.address, message.kind == MessageKind::kGrowingPlan,
                                 [run_folder] {
                                   if (run_folder >= 0) close(run_folder);
                                 }),
      folder);
}

int serve(const Worker& worker, int connection, const Message& message, int nothing) {
  dup2(message.descriptors[0], STDOUT_FILENO);
  dup2(message.descriptors[1], STDERR_FILENO);
  const bool in_folder = fchdir(message.descriptors[2]) == 0;
  g_served = {connection, false, false};
  const int status = in_folder ? worker.download(message.request)
                               : report({kWriteFailed, "could not enter the working folder"},
                                        message.request.address);
  g_served = {};
  dup2(nothing, STDOUT_FILENO);
  dup2(nothing, STDERR_FILENO);
  // Out of the run's folder, so that the keeper holds none of them; "/" is always there.
  if (chdir("/") != 0) std::perror("chdir");
  return status;
}

}  // namespace

int serve_downloads(const Worker& worker, const std::string&) {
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
  const std::string folder = path.substr(0, path.rfind('/'));
  const int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (;;) {
    // Between downloads, the fetches ahead go on.
    pollfd ready[2] = {{lifeline, POLLIN, 0}, {listener, POLLIN, 0}};
    worker.wait(ready, 2, 1000);
    if (ready[0].revents != 0) {
      char byte;
      if (read(lifeline, &byte, 1) <= 0) break;  // the crawler has ended
    }
    if ((ready[1].revents & POLLIN) == 0) continue;
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    Message message;
    if (!from_our_crawler(connection)) {
      send_all(connection, &kRefusedAnswer, 1);
    } else if (receive_message(connection, &message)) {
      const int status = serve_message(
          worker, message.kind, message.request, [&] { serve_plan(worker, message, folder); },
          [&] { return serve(worker, connection, message, nothing); });
      const std::string answer = status_answer(status);
      send_all(connection, answer.data(), answer.size());
    }
    close(connection);
  }
  worker.drop();
  if (!path.empty()) {
    unlink(path.c_str());
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) rmdir(path.substr(0, slash).c_str());
  }
  return kOk;
}

void note_temporary(const std::string& path) {
  if (g_served.connection < 0) return;
  const std::string message = kTemporaryAnswer + path + '\0';
  send_all(g_served.connection, message.data(), message.size());
}

namespace {

// What the run being served has said since: stopped, continued, or its end (interrupted).
void read_from_run() {
  char said[64];
  for (;;) {
    const ssize_t got = recv(g_served.connection, said, sizeof said, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      g_served.gone = true;
      return;
    }
    if (got < 0) return;
    for (ssize_t i = 0; i < got; ++i) {
      if (said[i] == kStopped) g_served.stopped = true;
      if (said[i] == kContinued) g_served.stopped = false;
    }
  }
}

}  // namespace

bool download_abandoned() {
  if (g_served.connection < 0) return false;
  read_from_run();
  pollfd crawler = {STDIN_FILENO, POLLIN, 0};
  return g_served.gone || poll(&crawler, 1, 0) > 0;
}

bool download_stopped() {
  if (g_served.connection < 0) return false;
  read_from_run();
  return g_served.stopped && !g_served.gone;
}

}  // namespace sd
