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
#include "sd_contract.h"
#include "transfer/look_ahead.h"

extern char** environ;

namespace sd {

namespace {

int g_served = -1;       // the connection of the download being served, -1 between downloads
bool g_stopped = false;  // the run being served is stopped (Ctrl-Z)
bool g_gone = false;     // the run being served was interrupted, or has ended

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
  bool plan = false;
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
      descriptors != kDescriptors ||
      (std::memcmp(header.tag, kTag, sizeof kTag) != 0 &&
       std::memcmp(header.tag, kPlanTag, sizeof kPlanTag) != 0) ||
      header.length == 0 || header.length > kMaxRequest) {
    return false;
  }
  request->plan = std::memcmp(header.tag, kPlanTag, sizeof kPlanTag) == 0;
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

// The bytes of a plan file, at most kMaxPlan of them.
constexpr std::size_t kMaxPlan = std::size_t{64} << 20;

std::string read_plan(const char* path) {
  std::string text;
  if (FILE* file = std::fopen(path, "rbe")) {
    char chunk[65536];
    std::size_t got;
    while (text.size() <= kMaxPlan && (got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
      text.append(chunk, got);
    }
    std::fclose(file);
  }
  return text.size() > kMaxPlan ? "" : text;
}

// Notes each download of the plan in its environment (the run's, with the download's own
// settings in place of the run's) and folder, then has it fetched ahead in the keeper's folder.
void serve_plan(const Worker& worker, Request& request, const std::string& folder) {
  if (fchdir(request.descriptors[2]) == 0) {
    const std::string plan = read_plan(request.fields[0]);
    char** own_environment = environ;
    std::vector<const char*> fields;
    for (std::size_t start = 0; start < plan.size(); start += std::strlen(&plan[start]) + 1) {
      fields.push_back(&plan[start]);
      if (fields.back()[0] != '\0') continue;
      fields.pop_back();  // the end of one download
      if (fields.size() >= 2) {
        std::vector<char*> environment;
        for (std::size_t i = 2; i < request.fields.size(); ++i) {
          const char* entry = request.fields[i];
          const std::size_t name = std::strcspn(entry, "=") + 1;
          bool replaced = false;
          for (std::size_t j = 2; j < fields.size(); ++j) {
            replaced = replaced || std::strncmp(entry, fields[j], name) == 0;
          }
          if (!replaced) environment.push_back(const_cast<char*>(entry));
        }
        for (std::size_t j = 2; j < fields.size(); ++j) {
          environment.push_back(const_cast<char*>(fields[j]));
        }
        environment.push_back(nullptr);
        environ = environment.data();
        worker.plan(fields[0], fields[1]);
        environ = own_environment;
      }
      fields.clear();
    }
  }
  if (chdir("/") != 0) std::perror("chdir");
  worker.look_ahead(folder);
}

int serve(int (*download)(const char*, const char*), int connection, Request& request,
          int nothing) {
  dup2(request.descriptors[0], STDOUT_FILENO);
  dup2(request.descriptors[1], STDERR_FILENO);
  const bool in_folder = fchdir(request.descriptors[2]) == 0;
  std::vector<char*> environment(request.fields.begin() + 2, request.fields.end());
  environment.push_back(nullptr);
  char** own_environment = environ;
  environ = environment.data();
  g_served = connection;
  g_stopped = g_gone = false;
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

int serve_downloads(const Worker& worker) {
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
    wait_looking_ahead(ready, 2, 1000);
    if (ready[0].revents != 0) {
      char byte;
      if (read(lifeline, &byte, 1) <= 0) break;  // the crawler has ended
    }
    if ((ready[1].revents & POLLIN) == 0) continue;
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    Request request;
    if (!from_our_crawler(connection)) {
      send_all(connection, &kRefusedAnswer, 1);
    } else if (receive_request(connection, &request)) {
      int status = kOk;
      if (request.plan) {
        serve_plan(worker, request, folder);
      } else {
        status = serve(worker.download, connection, request, nothing);
      }
      const char answer[2] = {kStatusAnswer, static_cast<char>(status)};
      send_all(connection, answer, sizeof answer);
    }
    close(connection);
  }
  drop_look_ahead();
  if (!path.empty()) {
    unlink(path.c_str());
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) rmdir(path.substr(0, slash).c_str());
  }
  return kOk;
}

void note_temporary(const std::string& path) {
  if (g_served < 0) return;
  const std::string message = kTemporaryAnswer + path + '\0';
  send_all(g_served, message.data(), message.size());
}

namespace {

// What the run being served has said since: stopped, continued, or its end (interrupted).
void read_from_run() {
  char said[64];
  for (;;) {
    const ssize_t got = recv(g_served, said, sizeof said, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      g_gone = true;
      return;
    }
    if (got < 0) return;
    for (ssize_t i = 0; i < got; ++i) {
      if (said[i] == kStopped) g_stopped = true;
      if (said[i] == kContinued) g_stopped = false;
    }
  }
}

}  // namespace

bool download_abandoned() {
  if (g_served < 0) return false;
  read_from_run();
  pollfd crawler = {STDIN_FILENO, POLLIN, 0};
  return g_gone || poll(&crawler, 1, 0) > 0;
}

bool download_stopped() {
  if (g_served < 0) return false;
  read_from_run();
  return g_stopped && !g_gone;
}

}  // namespace sd
