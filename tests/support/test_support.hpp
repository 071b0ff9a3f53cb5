#pragma once

// What every test shares: a temporary directory, scoped environment
// variables, file reading and writing, a descriptor count, the one rule for
// telling CI from a developer's machine, the one factor for timing
// allowances, and the source tree's test bed and fixtures. No test writes
// its own.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace netcheck::test {

// Names each case of a parameterised test by its `name` member:
// INSTANTIATE_TEST_SUITE_P(Cases, SomeTest, ValuesIn(kCases), test::CaseName()).
struct CaseName {
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case>& row) const {
    return std::string(row.param.name);
  }
};

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes. `path()` is empty when it could
// not be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) one environment variable for the object's
// life; the destructor puts back what was there before, absence included.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// The whole file as bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Replaces the file's content with `bytes`; false when that failed.
[[nodiscard]] bool writeFile(const std::filesystem::path& path, const std::string& bytes);

// The descriptors this process has open, or -1 where the system does not
// say (anywhere but Linux). Compare two counts to find a leak.
int openDescriptorCount();

// Whether this runs in CI: the variable CI is "true" there, as CI services
// set it. Anything else, or no variable, is a developer's machine.
bool inCI();

// The factor for every timing allowance: NETCHECK_TEST_SLACK_SCALE, as the
// end-to-end suites read it; 1 when it is not set or not a positive number.
// Raised for slow or loaded machines and for instrumented builds.
double slackScale();

// The allowances on top of a limit, a few tiers from tight to loose, as the
// end-to-end suites have them (tests/e2e/suite.py). Every timing bound of the
// tests is a limit plus one tier (or a tier alone, for "at once"):
// EXPECT_LT(spent, kProbeTimeout + slack(Slack::kStep)). Pick the tightest
// tier that holds on a loaded machine, and keep it below the limit the bound
// must tell apart from, so that a wait for the wrong limit fails. Never
// subtracted: a lower bound is the limit itself, or less by a fixed margin
// for the clock's grain.
enum class Slack {
  kStep,   // one step past its limit: scheduling, a few system calls
  kSteps,  // several steps; a child process started and reaped; a file read
  kRun,    // a whole exchange or command that waits for no limit
  kLong,   // a whole run beside other runs, TLS and all
};

// A tier's allowance on this machine: its time on an ordinary one, times
// slackScale().
std::chrono::milliseconds slack(Slack tier);

// <source>/<name>: a file of the source tree.
std::filesystem::path sourcePath(const std::string& name);

// <source>/testbed/<name>: the test bed's scripts.
std::filesystem::path testbedPath(const std::string& name);

// <source>/tests/data/<name>: the unit tests' fixtures.
std::filesystem::path testDataPath(const std::string& name);

// Whether `program` is an executable file in a directory of PATH.
bool onPath(const std::string& program);

}  // namespace netcheck::test

// Ends the current test for want of a prerequisite (a tool, a privilege):
// skipped on a developer's machine, failed in CI, where every prerequisite
// must be there.
#define NETCHECK_SKIP_UNLESS_CI(reason)        \
  do {                                         \
    const std::string netcheckWhy_ = (reason); \
    if (::netcheck::test::inCI()) {            \
      FAIL() << netcheckWhy_;                  \
    }                                          \
    GTEST_SKIP() << netcheckWhy_;              \
  } while (false)
