#pragma once
// How both programs take signals on Linux (signals_posix.cpp): the one list of the signals that
// end a program, a guard that holds a disposition for a while and puts back what it found, and
// the stop that a Ctrl-Z handler makes before it goes on.

#include <poll.h>
#include <signal.h>

#include <initializer_list>

namespace sd {

/// The signals that end a program run from a terminal: the interrupt and quit keys, a
/// termination, the terminal hanging up.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

/// While it lives, each of `signals` has `handler` (a function, SIG_IGN or SIG_DFL), without
/// SA_RESTART: a wait that a signal interrupts ends at once. With `blocked`, the signals are also
/// held back outside wait(), which lets them through only while it waits (ppoll with the mask
/// from before), so that one that comes between a look at what the handler noted and the wait
/// ends that wait at once. Gone, it puts back the dispositions and the mask that it found.
class SignalGuard {
 public:
  SignalGuard(std::initializer_list<int> signals, void (*handler)(int), bool blocked = false);
  template <std::size_t N>
  SignalGuard(const int (&signals)[N], void (*handler)(int), bool blocked = false)
      : SignalGuard(signals, signals + N, handler, blocked) {}
  ~SignalGuard();
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

  /// poll() with the guarded signals let through while it waits; -1 with EINTR when one came.
  int wait(pollfd* fds, nfds_t count, int timeout_ms) const;

 private:
  SignalGuard(const int* first, const int* last, void (*handler)(int), bool blocked);

  static constexpr int kMost = 8;
  int signals_[kMost];
  struct sigaction previous_[kMost];
  int count_ = 0;
  bool blocked_;
  sigset_t previous_mask_;
};

/// For a handler of the stop key (Ctrl-Z), which runs with `sig` blocked: the program stops right
/// here, as it would have without the handler; once continued, the handler is in place again.
/// Safe in a signal handler.
void stop_here(int sig);

}  // namespace sd
