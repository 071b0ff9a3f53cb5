#include "agent/inventory/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "agent/inventory/unique_fd.hpp"

extern char** environ;

namespace netcheck {

namespace {

using Clock = std::chrono::steady_clock;

// Both ends close on exec, so no other child inherits them; the child's
// standard output is a dup2 copy, which does not.
bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return false;
#else
  if (::pipe(fds) != 0)
    return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return true;
}

class SpawnFileActions {
 public:
  SpawnFileActions() : ok_(posix_spawn_file_actions_init(&actions_) == 0) {}
  ~SpawnFileActions() {
    if (ok_)
      posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  // Standard output to `stdoutFd`, standard input and error to the null device.
  bool redirect(int stdoutFd) {
    return ok_ && posix_spawn_file_actions_adddup2(&actions_, stdoutFd, STDOUT_FILENO) == 0 &&
           posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0) ==
               0 &&
           posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0) ==
               0;
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() : ok_(posix_spawnattr_init(&attributes_) == 0) {}
  ~SpawnAttributes() {
    if (ok_)
      posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // An ignored SIGPIPE would be inherited across exec; the child gets the
  // default action back.
  bool restoreSigpipe() {
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    return ok_ && posix_spawnattr_setsigdefault(&attributes_, &defaults) == 0 &&
           posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF) == 0;
  }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  bool ok_;
};

// Sole owner of a started child: one that has not been reaped when this is
// destroyed is killed and reaped then.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ~ChildProcess() {
    if (pid_ <= 0)
      return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) == -1 && errno == EINTR) {
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The wait status once the child has ended, or nullopt when it is still
  // running at `deadline` (or cannot be waited for).
  std::optional<int> waitUntil(Clock::time_point deadline) {
    constexpr auto kPollInterval = std::chrono::milliseconds(5);
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return status;
      }
      if (r == -1 && errno != EINTR) {
        pid_ = -1;  // not our child any more; nothing left to reap
        return std::nullopt;
      }
      const auto now = Clock::now();
      if (now >= deadline)
        return std::nullopt;
      std::this_thread::sleep_for(std::min<Clock::duration>(kPollInterval, deadline - now));
    }
  }

 private:
  pid_t pid_;
};

enum class ReadResult { complete, failed, timedOut };

// Reads `fd` to its end into `out`, giving up at `deadline`.
ReadResult readAll(int fd, std::string& out, Clock::time_point deadline) {
  char buffer[65536];
  for (;;) {
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (remaining <= 0)
      return ReadResult::timedOut;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(remaining, 60'000)));
    if (ready == -1 && errno != EINTR)
      return ReadResult::failed;
    if (ready <= 0)
      continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0)
      return ReadResult::complete;
    if (n > 0)
      out.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR && errno != EAGAIN)
      return ReadResult::failed;
  }
}

}  // namespace

std::optional<std::string> captureOutput(const std::string& program,
                                         const std::vector<std::string>& args,
                                         std::chrono::milliseconds timeLimit) {
  const auto deadline = Clock::now() + timeLimit;

  UniqueFd readEnd, writeEnd;
  if (!makePipe(readEnd, writeEnd))
    return std::nullopt;
  SpawnFileActions actions;
  SpawnAttributes attributes;
  if (!actions.redirect(writeEnd.get()) || !attributes.restoreSigpipe())
    return std::nullopt;

  std::vector<std::string> argvStorage{program};
  argvStorage.insert(argvStorage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argvStorage)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ) !=
      0)
    return std::nullopt;
  ChildProcess child(pid);
  // Only the child may hold the write end, or the read below never sees its end.
  writeEnd.reset();

  std::string output;
  if (readAll(readEnd.get(), output, deadline) != ReadResult::complete)
    return std::nullopt;
  const std::optional<int> status = child.waitUntil(deadline);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    return std::nullopt;
  return output;
}

}  // namespace netcheck
