#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace netcheck {

// Runs `program` with `args` directly, without a shell; a name without a slash
// is looked up through PATH. Its standard input is the null device and its
// standard error is discarded. Returns everything it wrote to standard output
// when it exits with status 0 within `timeLimit`. Returns nullopt when it
// cannot be started, exits with another status, dies by a signal, or is still
// running at the limit (it is then killed). Either way the child has been
// reaped and every descriptor opened for it closed before this returns.
std::optional<std::string> captureOutput(const std::string& program,
                                         const std::vector<std::string>& args,
                                         std::chrono::milliseconds timeLimit);

}  // namespace netcheck
