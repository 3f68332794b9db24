// How both programs take signals on Linux (platform/signals_posix.h).

#include "platform/signals_posix.h"

#include <time.h>

namespace sd {

SignalGuard::SignalGuard(std::initializer_list<int> signals, void (*handler)(int), bool blocked)
    : SignalGuard(signals.begin(), signals.end(), handler, blocked) {}

SignalGuard::SignalGuard(const int* first, const int* last, void (*handler)(int), bool blocked)
    : blocked_(blocked) {
  sigset_t guarded;
  sigemptyset(&guarded);
  for (const int* sig = first; sig != last && count_ < kMost; ++sig) {
    signals_[count_++] = *sig;
    sigaddset(&guarded, *sig);
  }
  // Blocked before the handlers are in place: none comes half-way.
  sigprocmask(SIG_BLOCK, blocked_ ? &guarded : nullptr, &previous_mask_);
  struct sigaction action = {};
  action.sa_handler = handler;
  for (int i = 0; i < count_; ++i) sigaction(signals_[i], &action, &previous_[i]);
}

SignalGuard::~SignalGuard() {
  for (int i = count_; i-- > 0;) sigaction(signals_[i], &previous_[i], nullptr);
  // A signal held back meanwhile is delivered now, to the disposition put back.
  if (blocked_) sigprocmask(SIG_SETMASK, &previous_mask_, nullptr);
}

int SignalGuard::wait(pollfd* fds, nfds_t count, int timeout_ms) const {
  timespec limit = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  return ppoll(fds, count, timeout_ms < 0 ? nullptr : &limit, &previous_mask_);
}

void stop_here(int sig) {
  struct sigaction stopping = {}, handled;
  stopping.sa_handler = SIG_DFL;
  sigaction(sig, &stopping, &handled);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, sig);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  raise(sig);
  // Continued. The handler's return blocks the signal again until it has returned.
  sigaction(sig, &handled, nullptr);
}

}  // namespace sd
