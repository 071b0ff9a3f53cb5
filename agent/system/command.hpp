#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace netcheck {

// How long a captured program may run and how much it may write.
struct CaptureLimits {
  std::chrono::milliseconds time;
  std::size_t outputBytes;
};

// Runs `program` with `args` directly, without a shell; a name without a slash
// is looked up through PATH. Its standard input is the null device, its
// standard error is discarded, and it inherits no other descriptor of this
// process. It runs in a process group of its own. Returns everything it wrote
// to standard output when it exits with status 0 within `limits.time` and
// wrote no more than `limits.outputBytes`. Returns nullopt when it cannot be
// started, exits with another status, dies by a signal, is still running at
// the time limit or writes more than the bound. Either way, once it has ended
// or been given up, its whole process group is killed, the child is reaped
// and every descriptor opened for it is closed before this returns.
// SIGINT, SIGTERM or SIGHUP (where its action is the default) meanwhile
// ends the child's whole group first and then this process, by that signal.
std::optional<std::string> captureOutput(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const CaptureLimits& limits);

}  // namespace netcheck
