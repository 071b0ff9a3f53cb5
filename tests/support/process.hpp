#pragma once

// Child processes of the unit tests: the stand-in servers they talk to, the
// short commands that prepare them, and test bodies that must not change the
// test process itself.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace netcheck::test {

// A server a test starts for itself (the collector stand-in, nghttpd, the
// DNS stand-in), and the one owner of its process: the destructor stops and
// reaps it. On Linux it is also killed when the thread that started it ends
// first, so a crashed test leaves no server behind.
class StandInProcess {
 public:
  StandInProcess() = default;
  ~StandInProcess();
  StandInProcess(const StandInProcess&) = delete;
  StandInProcess& operator=(const StandInProcess&) = delete;

  // Starts `argv` (argv[0] looked up on PATH) with standard input from
  // /dev/null and standard output and error appended to `log`. False when
  // it could not be started, or one is running already.
  bool start(const std::vector<std::string>& argv, const std::filesystem::path& log);

  // Polls `ready` until it holds (true), `limit` passes or the process ends
  // (false; an ended process is reaped and running() turns false).
  bool waitUntilReady(std::chrono::milliseconds limit, const std::function<bool()>& ready);

  bool running() const { return pid_ > 0; }

  // Ends it (SIGTERM, then SIGKILL after a bounded wait) and reaps it, so
  // that everything it wrote is final. Does nothing when none is running.
  void stop();

 private:
  pid_t pid_ = -1;
};

// Runs `argv` to its end with standard error appended to `log` and returns
// its standard output when it exits with status 0 within `limit` (else it
// is killed and nullopt comes back).
std::optional<std::string> runCommand(const std::vector<std::string>& argv,
                                      const std::filesystem::path& log,
                                      std::chrono::milliseconds limit);

// Runs `body` in a forked child process and reports in the current test
// every failure, and a skip, that the body recorded there. Whatever the body
// changes in its process (namespaces, mounts, the environment) dies with the
// child, so the test process itself never changes. The child is killed when
// it has not ended within `limit`, which is then a failure.
void runInChildProcess(const std::function<void()>& body, std::chrono::milliseconds limit);

}  // namespace netcheck::test
