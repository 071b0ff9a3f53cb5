#pragma once

// A directory first on PATH for fake programs, for the tests of running one.

#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/test_support.hpp"

namespace netcheck::test {

// Puts a directory for fake programs first on PATH, and checks after each
// test that no child process and no descriptor was left behind.
class FakeToolsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty()) << "no temporary directory";
    std::filesystem::create_directories(bin());
    const char* path = std::getenv("PATH");
    path_.emplace("PATH", bin().string() + ":" + (path != nullptr ? path : ""));
    fdsBefore_ = openDescriptorCount();
  }

  void TearDown() override {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child process was left behind";
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(openDescriptorCount(), fdsBefore_) << "a descriptor was left open";
  }

  // The directory on PATH.
  std::filesystem::path bin() const { return dir_ / "bin"; }

  // Installs `body`, a POSIX shell script, as the program `name` on PATH.
  std::filesystem::path fakeTool(const std::string& name, const std::string& body) {
    const std::filesystem::path script = bin() / name;
    EXPECT_TRUE(writeFile(script, "#!/bin/sh\n" + body + "\n")) << script;
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script;
  }

  TempDir dir_;

 private:
  std::optional<ScopedEnv> path_;
  int fdsBefore_ = -1;
};

}  // namespace netcheck::test
