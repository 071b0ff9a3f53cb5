#include "agent/inventory/routes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fake_tools.hpp"
#include "tests/support/test_support.hpp"

namespace netcheck {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

const std::string kFailure = "无法获取路由表";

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

using test::readFile;

// A fake `netstat` first on PATH.
class RoutesTest : public test::FakeToolsTest {
 protected:
  fs::path fakeNetstat(const std::string& body) { return fakeTool("netstat", body); }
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
  const test::ScopedEnv onlyTheFakes("PATH", bin().string());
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

// netstat's output is bounded as well as its time.
TEST_F(RoutesTest, EndlessOutputIsAFailure) {
  fakeNetstat("exec yes");
  EXPECT_EQ(getRoutes(), kFailure) << "endless netstat";
}

}  // namespace
}  // namespace netcheck
