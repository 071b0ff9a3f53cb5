#include "agent/system/termination_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace netcheck {

namespace {

// Every signal whose default action ends the process and that another
// process sends (a terminal, kill, a resource limit). Left alone: the
// faults a process raises on itself (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGTRAP, SIGSYS, SIGABRT), where a handler that returns would run the
// fault again, and the realtime signals, some of which the C library keeps
// for itself.
constexpr int kSignals[] = {
    SIGINT,  SIGTERM, SIGHUP,    SIGQUIT,   SIGUSR1, SIGUSR2,
    SIGALRM, SIGXCPU, SIGXFSZ,   SIGVTALRM, SIGPROF,
#ifdef __linux__
    SIGPOLL, SIGPWR,  SIGSTKFLT,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};

// What the handler touches. The write end is set before any handler is
// installed; it is closed only once it is -1 again and no handler runs, so a
// late handler on another thread never writes into a reused descriptor.
volatile sig_atomic_t gReceived = 0;
std::atomic<int> gWakeWrite = -1;
std::atomic<int> gHandlersRunning = 0;
static_assert(std::atomic<int>::is_always_lock_free);

// Async-signal-safe: records the first signal and wakes the poller. A full
// pipe already wakes it, so a failed write loses nothing.
extern "C" void recordSignal(int signal) {
  ++gHandlersRunning;
  const int savedErrno = errno;
  if (gReceived == 0)
    gReceived = signal;
  const char byte = 0;
  [[maybe_unused]] const ssize_t written = ::write(gWakeWrite.load(), &byte, 1);
  errno = savedErrno;
  --gHandlersRunning;
}

// Close on exec, never block.
bool configure(int fd) {
  const int fdFlags = ::fcntl(fd, F_GETFD);
  const int flFlags = ::fcntl(fd, F_GETFL);
  return fdFlags != -1 && flFlags != -1 && ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) == 0 &&
         ::fcntl(fd, F_SETFL, flFlags | O_NONBLOCK) == 0;
}

}  // namespace

TerminationSignals::TerminationSignals() {
  sigemptyset(&held_);
  int fds[2];
  if (::pipe(fds) != 0)
    return;
  wakeRead_.reset(fds[0]);
  wakeWrite_.reset(fds[1]);
  if (!configure(fds[0]) || !configure(fds[1]))
    return;
  gReceived = 0;
  gWakeWrite = fds[1];
  wakeFd_ = fds[0];

  struct sigaction recorder {};
  recorder.sa_handler = recordSignal;
  sigemptyset(&recorder.sa_mask);
  for (const int signal : kSignals)
    sigaddset(&recorder.sa_mask, signal);
  for (const int signal : kSignals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
        (current.sa_flags & SA_SIGINFO))
      continue;
    if (::sigaction(signal, &recorder, nullptr) == 0)
      sigaddset(&held_, signal);
  }
}

TerminationSignals::~TerminationSignals() {
  restore();
  gWakeWrite = -1;
  while (gHandlersRunning != 0)
    std::this_thread::yield();
}

int TerminationSignals::received() const {
  return wakeFd_ < 0 ? 0 : static_cast<int>(gReceived);
}

void TerminationSignals::restore() {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (const int signal : kSignals) {
    if (sigismember(&held_, signal) == 1)
      ::sigaction(signal, &defaults, nullptr);
  }
  sigemptyset(&held_);
}

void TerminationSignals::endIfReceived() {
  const int signal = received();
  restore();
  if (signal == 0)
    return;
  // Its action is the default again; unblocked here, it ends the process.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
}

}  // namespace netcheck
