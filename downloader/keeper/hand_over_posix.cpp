// The sd.exe run's side of the channel to the keeper on Linux (keeper/channel_posix.h).

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/outcome.h"
#include "keeper/channel_posix.h"
#include "keeper/hand_over.h"
#include "keeper/wire.h"
#include "platform/signals_posix.h"
#include "sd_contract.h"

namespace sd {

namespace {

volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_channel = -1;  // the connection to the keeper while it does the download

void note_signal(int sig) {
  g_signal = sig;
}

// Ctrl-Z: the keeper is told, then this run stops as any program does; continued, it tells the
// keeper again.
void stop_and_tell(int sig) {
  const int saved = errno;
  send(g_channel, &kStopped, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  // The keeper draws no more once it has read that (it looks every 100 ms); then the progress
  // line it drew is cleared, so that what the shell says starts a line of its own.
  const timespec looking = {0, 250 * 1000 * 1000};
  nanosleep(&looking, nullptr);
  if (isatty(STDERR_FILENO)) {
    constexpr char kClear[] = "\r\033[K";
    if (write(STDERR_FILENO, kClear, sizeof kClear - 1) < 0) {
      // Nothing to do: the terminal is gone.
    }
  }
  stop_here(sig);
  send(g_channel, &kContinued, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  errno = saved;
}

// Waits for the keeper's answer; a signal that ends programs meanwhile (`noting` holds them back
// but while it waits) is passed on as the end of the request. When the keeper ended without
// answering, the temporary file it named is removed.
Answered await_answer(const SignalGuard& noting, int fd, unsigned char* status) {
  bool passed_on = false;
  std::string said, temporary;
  for (;;) {
    const char answer = take_answer(&said, &temporary, status);
    if (answer == kStatusAnswer) return Answered::kStatus;
    if (answer == kRefusedAnswer) return Answered::kRefused;
    if (g_signal != 0 && !passed_on) {
      shutdown(fd, SHUT_WR);
      passed_on = true;
    }
    pollfd ready = {fd, POLLIN, 0};
    const int count = noting.wait(&ready, 1, -1);
    if (count < 0 && errno != EINTR) return Answered::kKeeperEnded;
    if (count <= 0) continue;
    char chunk[512];
    const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got > 0) {
      said.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      if (!temporary.empty()) unlink(temporary.c_str());
      return Answered::kKeeperEnded;
    }
  }
}

// A connection to the keeper at `keeper`, when one of this user's listens there; -1 otherwise.
int connect_to_keeper(const std::string& keeper) {
  sockaddr_un where = {};
  where.sun_family = AF_UNIX;
  if (keeper.size() >= sizeof where.sun_path) return -1;
  std::memcpy(where.sun_path, keeper.c_str(), keeper.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ucred peer = {};
  socklen_t size = sizeof peer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != getuid()) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends the message `text`: its header with this run's standard output and error and its working
// folder, then the rest.
bool send_message(int fd, const std::string& text) {
  const int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  const int descriptors[kDescriptors] = {STDOUT_FILENO, STDERR_FILENO, folder};
  iovec part = {const_cast<char*>(text.data()), sizeof(Header)};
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
  const bool sent = sendmsg(fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(Header)) &&
                    send_all(fd, text.data() + sizeof(Header), text.size() - sizeof(Header));
  close(folder);
  return sent;
}

}  // namespace

int hand_over(const std::string& keeper, MessageKind kind, const Request& request) {
  const std::string text = encode_message(kind, request, {});
  if (text.empty()) return -1;
  const int fd = connect_to_keeper(keeper);
  if (fd < 0) return -1;
  unsigned char status = 0;
  bool sent = false;
  Answered answer = Answered::kKeeperEnded;
  {
    const SignalGuard noting(kEndingSignals, note_signal, /*blocked=*/true);
    sent = send_message(fd, text);
    if (sent) {
      g_channel = fd;
      const SignalGuard stopping({SIGTSTP}, stop_and_tell);
      answer = await_answer(noting, fd, &status);
      g_channel = -1;
    }
  }
  // Nothing was sent: the download is this run's own again (a signal held back meanwhile has
  // reached its own disposition).
  close(fd);
  if (!sent) return -1;
  // A picture that the keeper had stored when the signal came is stored, and the run says so:
  // its file is no partial one.
  const bool stored = answer == Answered::kStatus && status == kOk;
  if (g_signal != 0 && !stored) {
    signal(g_signal, SIG_DFL);
    raise(g_signal);
  }
  return status_after(answer, kind, status, request);
}

}  // namespace sd
