#include "agent/system/command.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <thread>

#include "agent/system/termination_signals.hpp"
#include "agent/system/unique_fd.hpp"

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

// The child must inherit no descriptor but 0, 1 and 2: libcurl's sockets,
// for one, are not close-on-exec, and a child holding them keeps the
// connection to the server alive.
//  - macOS: the spawn flag POSIX_SPAWN_CLOEXEC_DEFAULT.
//  - glibc 2.34 and later: a closefrom file action.
//  - Elsewhere (musl): every other descriptor of this process is marked
//    close-on-exec before the spawn. This process starts no other program,
//    so the mark changes nothing else.
#if defined(__APPLE__)
constexpr short kCloseOnExecDefault = POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
constexpr short kCloseOnExecDefault = 0;
#endif
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define NETCHECK_SPAWN_CLOSEFROM 1
#else
#define NETCHECK_SPAWN_CLOSEFROM 0
#endif

#if !defined(__APPLE__) && !NETCHECK_SPAWN_CLOSEFROM
// Marks every open descriptor above 2 close-on-exec, as listed in
// /proc/self/fd. False when the list cannot be read.
bool markInheritableCloseOnExec() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr)
    return false;
  const int listing = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || end == entry->d_name || fd <= STDERR_FILENO || fd == listing)
      continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags != -1 && !(flags & FD_CLOEXEC))
      ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
  return true;
}
#else
bool markInheritableCloseOnExec() {
  return true;
}
#endif

class SpawnFileActions {
 public:
  SpawnFileActions() : ok_(posix_spawn_file_actions_init(&actions_) == 0) {}
  ~SpawnFileActions() {
    if (ok_)
      posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  // Standard output to `stdoutFd`, standard input and error to the null
  // device, and where the C library can, every other descriptor closed.
  bool redirect(int stdoutFd) {
    return ok_ && posix_spawn_file_actions_adddup2(&actions_, stdoutFd, STDOUT_FILENO) == 0 &&
           posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0) ==
               0 &&
           posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0) ==
               0 &&
           closeTheRest();
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  bool closeTheRest() {
#if NETCHECK_SPAWN_CLOSEFROM
    return posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1) == 0;
#else
    return true;  // done by the spawn flags or in this process, see above
#endif
  }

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
  // default action back. The child leads a process group of its own, so
  // that whatever it starts can be ended with it.
  bool configure() {
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    return ok_ && posix_spawnattr_setsigdefault(&attributes_, &defaults) == 0 &&
           posix_spawnattr_setpgroup(&attributes_, 0) == 0 &&
           posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP |
                                                      kCloseOnExecDefault) == 0;
  }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  bool ok_;
};

// Sole owner of a started child, which leads a process group of its own.
// The group is killed before the child is reaped, so its number cannot have
// been reused; a child not yet reaped when this is destroyed is killed with
// its group and reaped then.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ~ChildProcess() {
    if (pid_ <= 0)
      return;
    killGroup();
    reap();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The wait status once the child has ended, or nullopt when it is still
  // running at `deadline` or when `signals` has received one (or it cannot
  // be waited for). Whatever is left of its group is killed either way.
  std::optional<int> waitUntil(Clock::time_point deadline, const TerminationSignals& signals) {
    // The child has usually closed its output and is about to exit when this
    // is called: look again soon, then less often.
    constexpr auto kLongestPause = std::chrono::milliseconds(5);
    Clock::duration pause = std::chrono::microseconds(50);
    for (;;) {
      siginfo_t info{};
      // WNOWAIT leaves the child a zombie, which keeps its group's number.
      const int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
      if (r == 0 && info.si_pid == pid_) {
        killGroup();
        return reap();
      }
      if (r == -1 && errno != EINTR) {
        pid_ = -1;  // not our child any more; nothing left to reap
        return std::nullopt;
      }
      const auto now = Clock::now();
      if (now >= deadline || signals.received() != 0)
        return std::nullopt;
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
      pause = std::min<Clock::duration>(pause * 2, kLongestPause);
    }
  }

 private:
  void killGroup() { ::kill(-pid_, SIGKILL); }

  std::optional<int> reap() {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) == -1 && errno == EINTR) {
    }
    pid_ = -1;
    if (r == -1)
      return std::nullopt;
    return status;
  }

  pid_t pid_;
};

enum class ReadResult { complete, failed, timedOut, tooLong, signalled };

// Reads `fd` to its end into `out`, giving up at `deadline`, as soon as
// more than `maxBytes` have come or once `signals` has received one.
ReadResult readAll(int fd, std::string& out, Clock::time_point deadline, std::size_t maxBytes,
                   const TerminationSignals& signals) {
  char buffer[65536];
  for (;;) {
    if (signals.received() != 0)
      return ReadResult::signalled;
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (remaining <= 0)
      return ReadResult::timedOut;
    pollfd p[] = {{.fd = fd, .events = POLLIN, .revents = 0},
                  {.fd = signals.wakeFd(), .events = POLLIN, .revents = 0}};
    const int ready = ::poll(p, static_cast<nfds_t>(std::size(p)),
                             static_cast<int>(std::min<long long>(remaining, 60'000)));
    if (ready == -1 && errno != EINTR)
      return ReadResult::failed;
    if (ready <= 0 || p[0].revents == 0)
      continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0)
      return ReadResult::complete;
    if (n > 0) {
      if (static_cast<std::size_t>(n) > maxBytes - out.size())
        return ReadResult::tooLong;
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (errno != EINTR && errno != EAGAIN) {
      return ReadResult::failed;
    }
  }
}

// captureOutput with the termination signals held by `signals`; the child
// is gone when this returns.
std::optional<std::string> captureHolding(const std::string& program,
                                          const std::vector<std::string>& args,
                                          const CaptureLimits& limits,
                                          const TerminationSignals& signals) {
  const auto deadline = Clock::now() + limits.time;

  UniqueFd readEnd, writeEnd;
  if (!makePipe(readEnd, writeEnd))
    return std::nullopt;
  SpawnFileActions actions;
  SpawnAttributes attributes;
  if (!actions.redirect(writeEnd.get()) || !attributes.configure() || !markInheritableCloseOnExec())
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
  if (readAll(readEnd.get(), output, deadline, limits.outputBytes, signals) != ReadResult::complete)
    return std::nullopt;
  const std::optional<int> status = child.waitUntil(deadline, signals);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    return std::nullopt;
  return output;
}

}  // namespace

std::optional<std::string> captureOutput(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const CaptureLimits& limits) {
  // Held from before the child starts until its group is gone.
  TerminationSignals signals;
  std::optional<std::string> output = captureHolding(program, args, limits, signals);
  signals.endIfReceived();
  return output;
}

}  // namespace netcheck
