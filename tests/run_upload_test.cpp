// The run driver with the program's own upload step, against a loopback
// port: the order in which the reader and the server see things.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <deque>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "agent/run.hpp"
#include "agent/server/collector.hpp"
#include "tests/support/collector_server.hpp"
#include "tests/support/run_fixtures.hpp"
#include "tests/support/test_support.hpp"

namespace netcheck {
namespace {

using test::HeldOutput;
using test::RecordedRun;
using test::twoInterfaces;

// A loopback port that takes one connection, runs `onConnect` while the
// client waits for an answer, and closes the connection unanswered. Waits
// at most 10 s for it.
class WatchingListener {
 public:
  explicit WatchingListener(std::function<void()> onConnect) {
    if (!socket_.fd.valid() || ::listen(socket_.fd.get(), 1) != 0)
      return;
    port_ = socket_.port;
    thread_ = std::thread([fd = socket_.fd.get(), onConnect = std::move(onConnect)] {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 10'000) != 1)
        return;
      const UniqueFd connection(::accept(fd, nullptr, nullptr));
      if (connection.valid())
        onConnect();
    });
  }
  ~WatchingListener() {
    if (thread_.joinable())
      thread_.join();
  }
  WatchingListener(const WatchingListener&) = delete;
  WatchingListener& operator=(const WatchingListener&) = delete;

  int port() const { return port_; }

 private:
  test::LoopbackSocket socket_ = test::bindLoopback();
  int port_ = 0;
  std::thread thread_;
};

// With the program's own upload step: its progress line has reached the
// reader by the time the server sees the connection.
TEST(RunSelfCheck, UploadProgressLineIsOutBeforeTheRequest) {
  std::deque<test::ScopedEnv> withoutProxies;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    withoutProxies.emplace_back(name, std::nullopt);
  HeldOutput held;
  std::ostream out(&held);
  std::istringstream in("一中\n");
  bool connected = false;
  std::string seenAtConnect;
  {
    WatchingListener server([&] {
      connected = true;
      seenAtConnect = held.flushed();
    });
    ASSERT_NE(server.port(), 0);
    Collector collector("https://127.0.0.1:" + std::to_string(server.port()) + "/");
    RecordedRun run;
    RunSteps steps = run.steps(twoInterfaces());
    steps.upload = [&collector](const ClientData& data) { return collector.upload(data); };
    runSelfCheck(in, out, steps, "probe.example.org");
  }
  ASSERT_TRUE(connected);
  EXPECT_TRUE(
      seenAtConnect.ends_with("注意事项 dns拨测只使用出网网卡的首DNS进行拨测\n"
                              "正在上报至服务器...\n"))
      << seenAtConnect;
}

}  // namespace
}  // namespace netcheck
