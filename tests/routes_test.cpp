#include "agent/inventory/routes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "agent/system/command.hpp"
#include "tests/support/test_support.hpp"

namespace netcheck {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

const std::string kFailure = "无法获取路由表";
const CaptureLimits kShortLimits{.time = std::chrono::milliseconds(300), .outputBytes = 1 << 20};

// "FD TARGET" for each line of `ls -l /proc/self/fd` output, with a pipe's
// inode left out and the directory ls itself reads skipped.
std::vector<std::string> listedDescriptors(const std::string& listing) {
  std::vector<std::string> seen;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos)
      continue;
    const std::size_t start = line.rfind(' ', arrow - 1) + 1;
    const std::string fd = line.substr(start, arrow - start);
    const std::string target = line.substr(arrow + 4);
    if (target.starts_with("/proc/") && target.ends_with("/fd"))
      continue;
    seen.push_back(fd + " " + target.substr(0, target.find(':')));
  }
  return seen;
}

// Whether process `pid` is gone (or a zombie waiting for its parent) within
// a few seconds.
bool endsSoon(pid_t pid) {
  const auto giveUp = std::chrono::steady_clock::now() + test::slack(std::chrono::seconds(3));
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string state;
    if (::kill(pid, 0) != 0)
      return true;
    if (stat) {
      std::string field;
      stat >> field >> field >> state;  // pid, (comm), state
      if (state == "Z")
        return true;
    }
    if (std::chrono::steady_clock::now() > giveUp)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

using test::openDescriptorCount;
using test::readFile;

// Puts a directory holding a fake `netstat` first on PATH, and checks after
// each test that no child process and no descriptor was left behind.
class RoutesTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty()) << "no temporary directory";
    fs::create_directories(dir_ / "bin");
    const char* path = std::getenv("PATH");
    path_.emplace("PATH", (dir_ / "bin").string() + ":" + (path != nullptr ? path : ""));
    fdsBefore_ = openDescriptorCount();
  }

  void TearDown() override {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child process was left behind";
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(openDescriptorCount(), fdsBefore_) << "a descriptor was left open";
  }

  // Installs `body` as the fake netstat, a POSIX shell script.
  fs::path fakeNetstat(const std::string& body) {
    const fs::path script = dir_ / "bin" / "netstat";
    EXPECT_TRUE(test::writeFile(script, "#!/bin/sh\n" + body + "\n")) << script;
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  test::TempDir dir_;
  std::optional<test::ScopedEnv> path_;
  int fdsBefore_ = -1;
};

TEST_F(RoutesTest, OutcomeOfTheTool) {
  const struct {
    const char* what;
    std::string script;
    std::string expected;
  } cases[] = {
      {"output passed through byte for byte",
       "printf 'Routing tables\\n\\nInternet:\\n\\377\\376\\000\\tlast line'",
       "Routing tables\n\nInternet:\n\xff\xfe\0\tlast line"s},
      {"empty output on success", "exit 0", ""},
      {"output larger than a pipe buffer", "head -c 300000 /dev/zero | tr '\\000' r",
       std::string(300000, 'r')},
      {"non-zero exit drops the output", "echo 'netstat: invalid option'; exit 1", kFailure},
      {"death by a signal", "echo partial; kill -KILL $$", kFailure},
  };
  for (const auto& c : cases) {
    fakeNetstat(c.script);
    EXPECT_EQ(getRoutes(), c.expected) << c.what;
  }
}

TEST_F(RoutesTest, ToolThatCannotStart) {
  const test::ScopedEnv onlyTheFakes("PATH", (dir_ / "bin").string());
  EXPECT_EQ(getRoutes(), kFailure) << "no netstat on the search path";

  const auto script = fakeNetstat("echo table");
  fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(getRoutes(), kFailure) << "netstat without execute permission";
}

TEST_F(RoutesTest, ArgumentsStandardInputAndError) {
  const fs::path record = dir_ / "record";
  fakeNetstat("exec 3>'" + record.string() +
              "'\n"
              "for a in \"$@\"; do printf '[%s]' \"$a\" >&3; done\n"
              "if [ -e /proc/$$/fd/0 ]; then readlink /proc/$$/fd/0 >&3; else echo >&3; fi\n"
              "echo 'noise on standard error' >&2\n"
              "echo table");

  // Whatever the tool writes to standard error must not reach ours.
  const fs::path errFile = dir_ / "stderr";
  const int savedErr = ::dup(STDERR_FILENO);
  ASSERT_GE(savedErr, 0);
  const int errFd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(errFd, 0);
  ::dup2(errFd, STDERR_FILENO);
  ::close(errFd);
  const std::string routes = getRoutes();
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedErr);

  EXPECT_EQ(routes, "table\n");
  EXPECT_EQ(readFile(errFile), "");
#if defined(__linux__)
  EXPECT_EQ(readFile(record), "[-rn][-f][inet]/dev/null\n");
#else
  EXPECT_EQ(readFile(record), "[-rn][-f][inet]\n");
#endif
}

// The tool sees only its standard descriptors: none of this process's
// files or sockets, whether or not they are close-on-exec.
TEST_F(RoutesTest, ToolInheritsOnlyStandardDescriptors) {
  const fs::path marker = dir_ / "marker";
  const int file = ::open(marker.c_str(), O_WRONLY | O_CREAT, 0600);  // not close-on-exec
  ASSERT_GE(file, 0);
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  fakeNetstat("exec ls -l /proc/self/fd");
  const std::string routes = getRoutes();
  ::close(file);
  ::close(sockets[0]);
  ::close(sockets[1]);
#if defined(__linux__)
  EXPECT_EQ(listedDescriptors(routes),
            (std::vector<std::string>{"0 /dev/null", "1 pipe", "2 /dev/null"}))
      << routes;
#endif
}

// On every early end the tool's whole process group goes: what it started
// in the background neither outlives the capture nor holds it up.
TEST_F(RoutesTest, ToolAndWhatItStartedAreEnded) {
  const fs::path pidFile = dir_ / "background.pid";
  const std::string background = "sleep 1000 & echo $! >'" + pidFile.string() + "'\n";
  const struct {
    const char* what;
    std::string script;
    std::optional<std::string> expected;
  } cases[] = {
      {"hung tool with a background child", background + "echo partial; exec sleep 60",
       std::nullopt},
      {"background child keeps the output open after the tool exits", background + "echo table",
       std::nullopt},
      {"background child left behind by a tool that succeeds",
       "sleep 1000 >/dev/null & echo $! >'" + pidFile.string() + "'\necho table", "table\n"},
      {"tool killed by a signal", background + "kill -KILL $$", std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove(pidFile);
    fakeNetstat(c.script);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(captureOutput("netstat", {}, kShortLimits), c.expected) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              kShortLimits.time + test::slack(std::chrono::milliseconds(4700)))
        << c.what;
    const pid_t sleeper = std::stoi(readFile(pidFile));
    EXPECT_TRUE(endsSoon(sleeper)) << c.what;
    ::kill(sleeper, SIGKILL);  // never leave one behind, whatever happened
  }
}

TEST_F(RoutesTest, OutputIsBounded) {
  const CaptureLimits limits{.time = std::chrono::seconds(10), .outputBytes = 100'000};
  const struct {
    const char* what;
    std::string script;
    std::optional<std::string> expected;
  } cases[] = {
      {"output of exactly the bound", "head -c 100000 /dev/zero | tr '\\000' r",
       std::string(100'000, 'r')},
      {"one byte over the bound", "head -c 100001 /dev/zero | tr '\\000' r", std::nullopt},
      {"endless writer", "exec yes", std::nullopt},
      {"endless writer that never exits", "yes & exec sleep 60", std::nullopt},
  };
  for (const auto& c : cases) {
    fakeNetstat(c.script);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(captureOutput("netstat", {}, limits), c.expected) << c.what;
    // Given up as the bound is passed, long before the time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::slack(std::chrono::seconds(5)))
        << c.what;
  }
  fakeNetstat("exec yes");
  EXPECT_EQ(getRoutes(), kFailure) << "endless netstat";
}

TEST_F(RoutesTest, HungToolIsKilledAtTheTimeLimit) {
  const auto script = fakeNetstat("echo partial; exec sleep 60");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(captureOutput(script.string(), {}, kShortLimits), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            kShortLimits.time + test::slack(std::chrono::milliseconds(19700)));
}

TEST_F(RoutesTest, ToolThatClosesItsOutputButKeepsRunning) {
  const auto script = fakeNetstat("echo partial; exec sleep 60 >&-");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(captureOutput(script.string(), {}, kShortLimits), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            kShortLimits.time + test::slack(std::chrono::milliseconds(19700)));
}

// SIGINT and SIGHUP come to the whole foreground process group from a
// terminal, SIGTERM to the program alone; none reaches the tool's own group.
// Either way the tool and what it started end first, and then the program,
// by that very signal. An ignored signal (nohup) changes nothing.
TEST_F(RoutesTest, TerminationSignalEndsToolGroupThenProgram) {
  const fs::path pids = dir_ / "pids";
  fakeNetstat("sleep 1000 & echo \"$$ $!\" >'" + pids.string() + ".tmp'\nmv '" + pids.string() +
              ".tmp' '" + pids.string() + "'\nexec sleep 1000");
  const struct {
    int signal;
    bool toGroup;
    bool ignored;
  } cases[] = {
      {SIGINT, true, false},
      {SIGTERM, false, false},
      {SIGHUP, true, false},
      {SIGHUP, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << strsignal(c.signal) << (c.ignored ? ", ignored" : ""));
    fs::remove(pids);
    const pid_t program = ::fork();
    ASSERT_NE(program, -1);
    if (program == 0) {
      ::setpgid(0, 0);  // as a shell starts a job
      if (c.ignored)
        ::signal(c.signal, SIG_IGN);
      const CaptureLimits limits{.time = std::chrono::seconds(2), .outputBytes = 1 << 20};
      ::_exit(captureOutput("netstat", {}, limits) ? 1 : 0);
    }
    ::setpgid(program, program);  // whichever of the two runs first
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!fs::exists(pids) && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pid_t tool = -1, background = -1;
    std::istringstream(readFile(pids)) >> tool >> background;
    EXPECT_GT(tool, 0);
    EXPECT_GT(background, 0);

    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(c.toGroup ? ::killpg(program, c.signal) : ::kill(program, c.signal), 0);
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(program, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < sent + test::slack(std::chrono::seconds(5)))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ended == 0) {
      ADD_FAILURE() << "the program did not end";
      ::kill(program, SIGKILL);
      ::waitpid(program, &status, 0);
    }
    if (c.ignored) {
      // Ran on to the capture's time limit.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_GT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1000));
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
      EXPECT_LT(std::chrono::steady_clock::now() - sent, test::slack(std::chrono::seconds(1)));
    }
    for (const pid_t pid : {tool, background}) {
      if (pid <= 0)
        continue;
      EXPECT_TRUE(endsSoon(pid)) << pid;
      ::kill(pid, SIGKILL);  // never leave one behind, whatever happened
    }
  }
}

}  // namespace
}  // namespace netcheck
