#pragma once

// Test bodies in a network namespace of their own, with /etc files of their
// own where they need them: Linux, as root (skipped without it unless CI).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace netcheck::test {

// "`what`: " and the text of `savedErrno`.
std::string errnoText(const char* what, int savedErrno);

// Each test body runs in a child process of its own, in a new network
// namespace (and, where it touches /etc, a new mount namespace); the test
// process keeps its own, whatever the body does or however it fails.
class OwnNetworkTest : public ::testing::Test {
 protected:
  // The longest body takes about 16 s; CTest gives a test 60 s.
  static constexpr auto kBodyLimit = std::chrono::seconds(45);

  void SetUp() override;

  // Runs `body` in a child process whose network namespace has only its
  // loopback interface, up.
  void inOwnNetwork(const std::function<void()>& body);

  // Puts the given hosts and resolv.conf texts over /etc's, and a name
  // service configuration that reads only the hosts file, in a mount
  // namespace of this (child) process alone.
  void useEtcFiles(const std::string& hosts, const std::string& resolvConf);

  // Puts a FIFO without a writer over each of /etc's `names` that exists, in
  // a mount namespace of this (child) process alone, and returns the paths
  // covered.
  std::vector<std::filesystem::path> useEtcFifos(const std::vector<std::string>& names);

  // Puts a FIFO without a writer over /etc/resolv.conf (in the mount
  // namespace useEtcFiles() made).
  void useEndlessResolverFile();

  TempDir dir_;
};

}  // namespace netcheck::test
