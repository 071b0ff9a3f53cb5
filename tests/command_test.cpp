#include "agent/system/command.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/fake_tools.hpp"
#include "tests/support/test_support.hpp"

namespace netcheck {
namespace {

namespace fs = std::filesystem;

const CaptureLimits kShortLimits{.time = std::chrono::milliseconds(300), .outputBytes = 1 << 20};

// Whether process `pid` is gone (or a zombie waiting for its parent) within
// a few seconds.
bool endsSoon(pid_t pid) {
  const auto giveUp = std::chrono::steady_clock::now() + test::slack(test::Slack::kSteps);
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

using test::readFile;

// Fake programs, POSIX shell scripts, first on PATH.
using CaptureOutputTest = test::FakeToolsTest;

// On every early end the tool's whole process group goes: what it started
// in the background neither outlives the capture nor holds it up.
TEST_F(CaptureOutputTest, ToolAndWhatItStartedAreEnded) {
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
    fakeTool("tool", c.script);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(captureOutput("tool", {}, kShortLimits), c.expected) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              kShortLimits.time + test::slack(test::Slack::kSteps))
        << c.what;
    const pid_t sleeper = std::stoi(readFile(pidFile));
    EXPECT_TRUE(endsSoon(sleeper)) << c.what;
    ::kill(sleeper, SIGKILL);  // never leave one behind, whatever happened
  }
}

TEST_F(CaptureOutputTest, OutputIsBounded) {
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
    fakeTool("tool", c.script);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(captureOutput("tool", {}, limits), c.expected) << c.what;
    // Given up as the bound is passed, long before the time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::slack(test::Slack::kRun)) << c.what;
  }
}

// A tool that never ends is killed at the time limit, whether it keeps its
// output open or closes it and runs on.
TEST_F(CaptureOutputTest, HungToolIsKilledAtTheTimeLimit) {
  const struct {
    const char* what;
    const char* script;
  } cases[] = {
      {"hung tool", "echo partial; exec sleep 60"},
      {"tool that closes its output but keeps running", "echo partial; exec sleep 60 >&-"},
  };
  for (const auto& c : cases) {
    const auto script = fakeTool("tool", c.script);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(captureOutput(script.string(), {}, kShortLimits), std::nullopt) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              kShortLimits.time + test::slack(test::Slack::kSteps))
        << c.what;
  }
}

// SIGINT, SIGHUP and SIGQUIT come to the whole foreground process group from
// a terminal, the others to the program alone (kill, a resource limit); none
// reaches the tool's own group. Either way the tool and what it started end
// first, and then the program, by that very signal. An ignored signal
// (nohup) changes nothing.
TEST_F(CaptureOutputTest, TerminationSignalEndsToolGroupThenProgram) {
  const fs::path pids = dir_ / "pids";
  fakeTool("tool", "sleep 1000 & echo \"$$ $!\" >'" + pids.string() + ".tmp'\nmv '" +
                       pids.string() + ".tmp' '" + pids.string() + "'\nexec sleep 1000");
  const struct {
    int signal;
    bool toGroup;
    bool ignored;
  } cases[] = {
      {SIGINT, true, false},   {SIGTERM, false, false},   {SIGHUP, true, false},
      {SIGHUP, true, true},    {SIGQUIT, true, false},    {SIGUSR1, false, false},
      {SIGUSR2, false, false}, {SIGALRM, false, false},   {SIGXCPU, false, false},
      {SIGXFSZ, false, false}, {SIGVTALRM, false, false}, {SIGPROF, false, false},
      {SIGUSR1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << strsignal(c.signal) << (c.ignored ? ", ignored" : ""));
    fs::remove(pids);
    const pid_t program = ::fork();
    ASSERT_NE(program, -1);
    if (program == 0) {
      ::setpgid(0, 0);  // as a shell starts a job
      const rlimit noCore{0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);  // SIGQUIT, SIGXCPU, SIGXFSZ would dump one
      if (c.ignored)
        ::signal(c.signal, SIG_IGN);
      // A time limit beyond the bound on the signal's end at every slack scale.
      const CaptureLimits limits{.time = 2 * test::slack(test::Slack::kSteps),
                                 .outputBytes = 1 << 20};
      ::_exit(captureOutput("tool", {}, limits) ? 1 : 0);
    }
    ::setpgid(program, program);  // whichever of the two runs first
    const auto giveUp = std::chrono::steady_clock::now() + test::slack(test::Slack::kRun);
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
           std::chrono::steady_clock::now() < sent + 3 * test::slack(test::Slack::kSteps))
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
      EXPECT_LT(std::chrono::steady_clock::now() - sent, test::slack(test::Slack::kSteps));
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
