#include "tests/support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

namespace netcheck::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Forks and runs `argv` with standard input from /dev/null, standard error
// appended to `log` and standard output to `stdoutFd` (-1: to `log` too).
// The child's own failures (a missing program) show as exit status 127.
pid_t launch(const std::vector<std::string>& argv, const fs::path& log, int stdoutFd) {
  if (argv.empty()) {
    return -1;
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  const std::string logPath = log.string();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) {
    return pid;
  }
  // The child: only calls that are safe after fork() until exec.
#if defined(__linux__)
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) {
    ::_exit(127);  // the parent is gone already
  }
#else
  (void)parent;
#endif
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int err = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (in < 0 || err < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0 ||
      ::dup2(stdoutFd >= 0 ? stdoutFd : err, STDOUT_FILENO) < 0) {
    ::_exit(127);
  }
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// A pipe whose ends are both closed on exec; false when none could be made.
bool closeOnExecPipe(int fds[2]) {
  if (::pipe(fds) != 0) {
    return false;
  }
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

// How a wait for a child ended: with its wait status, at the deadline with
// the child still running, or with waitpid failing (the child is then not
// ours to wait for, and nothing is known of how it ended).
struct Reaped {
  enum class Outcome { ended, running, waitFailed };
  Outcome outcome = Outcome::running;
  int status = 0;  // the wait status, when ended
  int error = 0;   // waitpid's errno, when it failed
};

// Waits for `pid` until `deadline`.
Reaped reap(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      return {Reaped::Outcome::ended, status, 0};
    }
    if (done < 0 && errno != EINTR) {
      return {Reaped::Outcome::waitFailed, 0, errno};
    }
    if (Clock::now() >= deadline) {
      return {};
    }
    std::this_thread::sleep_for(10ms);
  }
}

bool stillRunning(const Reaped& reaped) {
  return reaped.outcome == Reaped::Outcome::running;
}

// Whether the child ended by exiting with status 0.
bool exitedCleanly(const Reaped& reaped) {
  return reaped.outcome == Reaped::Outcome::ended && WIFEXITED(reaped.status) &&
         WEXITSTATUS(reaped.status) == 0;
}

void terminate(pid_t pid) {
  ::kill(pid, SIGTERM);
  if (stillRunning(reap(pid, Clock::now() + 5s))) {
    ::kill(pid, SIGKILL);
    reap(pid, Clock::now() + 5s);
  }
}

// Everything from `fd` until its end or `deadline`.
std::string readUntilEnd(int fd, Clock::time_point deadline) {
  std::string bytes;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0) {
      break;
    }
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      break;
    }
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// One recorded test part result, as the child sends it to the parent:
// type, line, file and message, each number 4 bytes, each text
// length-prefixed.
struct PartRecord {
  testing::TestPartResult::Type type = testing::TestPartResult::kSuccess;
  int line = -1;
  std::string file;
  std::string message;
};

void putNumber(std::string& out, std::uint32_t value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void putText(std::string& out, const std::string& text) {
  putNumber(out, static_cast<std::uint32_t>(text.size()));
  out += text;
}

std::string encode(const testing::TestPartResult& result) {
  std::string out;
  putNumber(out, static_cast<std::uint32_t>(result.type()));
  putNumber(out, static_cast<std::uint32_t>(result.line_number()));
  putText(out, result.file_name() != nullptr ? result.file_name() : "");
  putText(out, result.message());
  return out;
}

// Reads what encode() wrote; false at a record cut short.
class RecordReader {
 public:
  explicit RecordReader(const std::string& bytes) : bytes_(bytes) {}

  bool next(PartRecord& record) {
    std::uint32_t type = 0;
    std::uint32_t line = 0;
    if (!number(type) || !number(line) || !text(record.file) || !text(record.message)) {
      return false;
    }
    record.type = static_cast<testing::TestPartResult::Type>(type);
    record.line = static_cast<int>(line);
    return true;
  }

  bool atEnd() const { return offset_ == bytes_.size(); }

 private:
  bool number(std::uint32_t& value) {
    if (bytes_.size() - offset_ < sizeof value) {
      return false;
    }
    std::memcpy(&value, bytes_.data() + offset_, sizeof value);
    offset_ += sizeof value;
    return true;
  }

  bool text(std::string& value) {
    std::uint32_t size = 0;
    if (!number(size) || bytes_.size() - offset_ < size) {
      return false;
    }
    value = bytes_.substr(offset_, size);
    offset_ += size;
    return true;
  }

  const std::string& bytes_;
  std::size_t offset_ = 0;
};

// In the child: sends every result the test records to the parent.
class PartResultSender : public testing::EmptyTestEventListener {
 public:
  explicit PartResultSender(int fd) : fd_(fd) {}

  void OnTestPartResult(const testing::TestPartResult& result) override {
    const std::string record = encode(result);
    std::size_t sent = 0;
    while (sent < record.size()) {
      const ssize_t n = ::write(fd_, record.data() + sent, record.size() - sent);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
};

[[noreturn]] void runAsChild(const std::function<void()>& body, int resultFd) {
  testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
  // The parent prints what the child records; the child prints nothing.
  delete listeners.Release(listeners.default_result_printer());
  listeners.Append(new PartResultSender(resultFd));
  try {
    body();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "C++ exception in the child process: " << e.what();
  } catch (...) {
    ADD_FAILURE() << "unknown C++ exception in the child process";
  }
  ::_exit(0);
}

}  // namespace

StandInProcess::~StandInProcess() {
  stop();
}

bool StandInProcess::start(const std::vector<std::string>& argv, const fs::path& log) {
  if (pid_ > 0) {
    return false;
  }
  pid_ = launch(argv, log, -1);
  return pid_ > 0;
}

bool StandInProcess::waitUntilReady(std::chrono::milliseconds limit,
                                    const std::function<bool()>& ready) {
  const auto deadline = Clock::now() + limit;
  while (pid_ > 0) {
    if (ready()) {
      return true;
    }
    if (!stillRunning(reap(pid_, Clock::now()))) {
      pid_ = -1;
      return false;
    }
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void StandInProcess::stop() {
  if (pid_ > 0) {
    terminate(pid_);
    pid_ = -1;
  }
}

std::optional<std::string> runCommand(const std::vector<std::string>& argv, const fs::path& log,
                                      std::chrono::milliseconds limit) {
  int fds[2];
  // Only the child gets the write end, as its standard output.
  if (!closeOnExecPipe(fds)) {
    return std::nullopt;
  }
  const pid_t pid = launch(argv, log, fds[1]);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  const auto deadline = Clock::now() + limit;
  std::string out = readUntilEnd(fds[0], deadline);
  ::close(fds[0]);
  const Reaped reaped = reap(pid, deadline);
  if (stillRunning(reaped)) {
    terminate(pid);
    return std::nullopt;
  }
  if (!exitedCleanly(reaped)) {
    return std::nullopt;
  }
  return out;
}

void runInChildProcess(const std::function<void()>& body, std::chrono::milliseconds limit) {
  int fds[2];
  if (!closeOnExecPipe(fds)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  std::fflush(nullptr);  // nothing buffered here is written twice
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int saved = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    ADD_FAILURE() << "fork: " << std::strerror(saved);
    return;
  }
  if (pid == 0) {
    ::close(fds[0]);
    runAsChild(body, fds[1]);
  }
  ::close(fds[1]);
  const auto deadline = Clock::now() + limit;
  const std::string records = readUntilEnd(fds[0], deadline);
  ::close(fds[0]);
  const Reaped reaped = reap(pid, deadline);
  if (stillRunning(reaped)) {
    ::kill(pid, SIGKILL);
    reap(pid, Clock::now() + 5s);
    ADD_FAILURE() << "the test body did not end within " << limit.count()
                  << " ms; its child process was killed";
  }

  RecordReader reader(records);
  PartRecord record;
  while (reader.next(record)) {
    if (record.type == testing::TestPartResult::kSuccess) {
      continue;
    }
    // The child's failures become the parent's, at the child's file and
    // line; a fatal one has already ended the body over there.
    const char* file = record.file.empty() ? nullptr : record.file.c_str();
    if (record.type == testing::TestPartResult::kSkip) {
      GTEST_SKIP() << record.message;
    }
    ADD_FAILURE_AT(file, record.line) << record.message;
  }
  if (!reader.atEnd()) {
    ADD_FAILURE() << "the child process sent a result cut short";
  }
  if (reaped.outcome == Reaped::Outcome::waitFailed) {
    ADD_FAILURE() << "waitpid for the test body's child process: " << std::strerror(reaped.error);
  } else if (reaped.outcome == Reaped::Outcome::ended && WIFSIGNALED(reaped.status)) {
    ADD_FAILURE() << "the test body's child process was killed by signal "
                  << WTERMSIG(reaped.status);
  } else if (reaped.outcome == Reaped::Outcome::ended && !exitedCleanly(reaped)) {
    ADD_FAILURE() << "the test body's child process exited with status "
                  << WEXITSTATUS(reaped.status);
  }
}

}  // namespace netcheck::test
