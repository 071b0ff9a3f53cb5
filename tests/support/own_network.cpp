#include "tests/support/own_network.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "tests/support/process.hpp"

namespace netcheck::test {

namespace fs = std::filesystem;

namespace {

// Empty on success, else what failed.
std::string bringLoopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return errnoText("socket", errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string failure;
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    failure = errnoText("SIOCGIFFLAGS lo", errno);
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0)
      failure = errnoText("SIOCSIFFLAGS lo", errno);
  }
  close(fd);
  return failure;
}

void enterOwnNetwork() {
  if (unshare(CLONE_NEWNET) != 0)
    NETCHECK_SKIP_UNLESS_CI(errnoText("unshare(CLONE_NEWNET)", errno));
  const std::string failure = bringLoopbackUp();
  ASSERT_EQ(failure, "");
}

}  // namespace

std::string errnoText(const char* what, int savedErrno) {
  return std::string(what) + ": " + std::strerror(savedErrno);
}

void OwnNetworkTest::SetUp() {
  if (geteuid() != 0 && !inCI())
    GTEST_SKIP() << "needs root: network namespaces";
  ASSERT_FALSE(dir_.path().empty()) << "no temporary directory";
}

void OwnNetworkTest::inOwnNetwork(const std::function<void()>& body) {
  runInChildProcess(
      [&] {
        enterOwnNetwork();
        if (HasFatalFailure() || IsSkipped())
          return;
        body();
      },
      kBodyLimit);
}

void OwnNetworkTest::useEtcFiles(const std::string& hosts, const std::string& resolvConf) {
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << errnoText("unshare(CLONE_NEWNS)", errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << errnoText("mount private /", errno);
  const std::pair<const char*, std::string> files[] = {
      {"hosts", hosts},
      {"resolv.conf", resolvConf},
      {"nsswitch.conf", "hosts: files\n"},
  };
  for (const auto& [name, text] : files) {
    const fs::path source = dir_ / name;
    const fs::path target = fs::path("/etc") / name;
    ASSERT_TRUE(writeFile(source, text)) << source;
    ASSERT_EQ(mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
        << errnoText(target.c_str(), errno);
  }
}

std::vector<fs::path> OwnNetworkTest::useEtcFifos(const std::vector<std::string>& names) {
  std::vector<fs::path> covered;
  EXPECT_EQ(unshare(CLONE_NEWNS), 0) << errnoText("unshare(CLONE_NEWNS)", errno);
  EXPECT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << errnoText("mount private /", errno);
  for (const auto& name : names) {
    const fs::path target = fs::path("/etc") / name;
    if (!fs::exists(target))
      continue;
    const fs::path fifo = dir_ / (name + ".fifo");
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0) << errnoText(fifo.c_str(), errno);
    EXPECT_EQ(mount(fifo.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
        << errnoText(target.c_str(), errno);
    covered.push_back(target);
  }
  return covered;
}

void OwnNetworkTest::useEndlessResolverFile() {
  const fs::path fifo = dir_ / "resolv.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << errnoText("mkfifo", errno);
  ASSERT_EQ(mount(fifo.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0)
      << errnoText("mount the FIFO", errno);
}

}  // namespace netcheck::test
