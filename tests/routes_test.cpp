#include "agent/inventory/routes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/inventory/command.hpp"

namespace netcheck {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

const std::string kFailure = "无法获取路由表";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int openDescriptorCount() {
#if defined(__linux__)
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
#else
  return -1;
#endif
}

// Puts a directory holding a fake `netstat` first on PATH, and checks after
// each test that no child process and no descriptor was left behind.
class RoutesTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("netcheck-routes-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "bin");
    const char* path = std::getenv("PATH");
    savedPath_ = path != nullptr ? path : "";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + savedPath_).c_str(), 1);
    fdsBefore_ = openDescriptorCount();
  }

  void TearDown() override {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child process was left behind";
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(openDescriptorCount(), fdsBefore_) << "a descriptor was left open";
    ::setenv("PATH", savedPath_.c_str(), 1);
    fs::remove_all(dir_);
  }

  // Installs `body` as the fake netstat, a POSIX shell script.
  fs::path fakeNetstat(const std::string& body) {
    const fs::path script = dir_ / "bin" / "netstat";
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  fs::path dir_;
  std::string savedPath_;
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
  ::setenv("PATH", (dir_ / "bin").c_str(), 1);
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

TEST_F(RoutesTest, HungToolIsKilledAtTheTimeLimit) {
  const auto script = fakeNetstat("echo partial; exec sleep 60");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(captureOutput(script.string(), {}, std::chrono::milliseconds(300)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(RoutesTest, ToolThatClosesItsOutputButKeepsRunning) {
  const auto script = fakeNetstat("echo partial; exec sleep 60 >&-");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(captureOutput(script.string(), {}, std::chrono::milliseconds(300)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace netcheck
