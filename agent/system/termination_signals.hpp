#pragma once

#include <csignal>

#include "agent/system/unique_fd.hpp"

namespace netcheck {

// Holds back every signal that ends a process by default and comes from
// outside (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
// SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF and the platform's own such as
// SIGPWR) for as long as this object lives, so that a child in a process
// group of its own can be ended before this process is. Only a signal whose action is the default
// one is held: an ignored SIGHUP (nohup) stays ignored. A held signal is only recorded, and wakes
// whoever polls wakeFd(); endIfReceived() then lets it take effect. One holder at a time per
// process.
class TerminationSignals {
 public:
  TerminationSignals();
  // Restores the actions held, without ending the process.
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // A descriptor that turns readable once a held signal has come; -1 when
  // nothing could be held (then nothing is).
  int wakeFd() const { return wakeFd_; }

  // The first held signal that came, or 0.
  int received() const;

  // Restores the actions held and, when a signal came, ends this process by
  // that signal as its default action does, so the parent sees it as the
  // cause. Returns only when none came.
  void endIfReceived();

 private:
  void restore();

  UniqueFd wakeRead_;
  UniqueFd wakeWrite_;  // closed once no handler can write to it
  int wakeFd_ = -1;
  sigset_t held_{};  // the signals whose action is ours until restore()
};

}  // namespace netcheck
