#include "agent/server/socket_watchdog.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "agent/server/curl_handles.hpp"
#include "tests/support/collector_server.hpp"
#include "tests/support/test_support.hpp"

namespace netcheck {
namespace {

using namespace std::chrono_literals;

// A TLS exchange with a peer that takes the connection and never answers
// the ClientHello: libcurl waits with its own limit set far beyond the
// watchdog's, so only a cut socket ends it early.
struct SilentPeerCase {
  const char* name;
  std::chrono::milliseconds limit;
  std::chrono::milliseconds connectLimit;
  std::chrono::milliseconds endsBy;  // before the slack
};

class SocketWatchdogTest : public testing::TestWithParam<SilentPeerCase> {};

TEST_P(SocketWatchdogTest, CutsTheSocketsAtTheDeadline) {
  const SilentPeerCase& c = GetParam();
  test::LoopbackSocket peer = test::bindLoopback();
  ASSERT_TRUE(peer.fd.valid());
  ASSERT_EQ(::listen(peer.fd.get(), 4), 0);  // the kernel accepts; nobody answers

  SocketRegistry sockets;
  const EasyHandle easy(curl_easy_init());
  ASSERT_TRUE(easy);
  ASSERT_EQ(sockets.attach(easy.get()), CURLE_OK);
  const std::string url = "https://127.0.0.1:" + std::to_string(peer.port) + "/";
  ASSERT_EQ(curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str()), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, 30000L), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L), CURLE_OK);

  const auto start = std::chrono::steady_clock::now();
  CURLcode code = CURLE_OK;
  bool fired = false;
  {
    ExchangeWatchdog watchdog(sockets, c.limit, c.connectLimit);
    code = curl_easy_perform(easy.get());
    fired = watchdog.fired();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(code, CURLE_OK);
  EXPECT_TRUE(fired);
  EXPECT_GE(took, c.endsBy);
  EXPECT_LT(took, c.endsBy + test::slack(test::Slack::kSteps));
}

INSTANTIATE_TEST_SUITE_P(Limits, SocketWatchdogTest,
                         testing::Values(SilentPeerCase{"WholeLimit", 500ms, 0ms, 500ms},
                                         // Never connected: the tighter connect limit holds.
                                         SilentPeerCase{"ConnectLimit", 5000ms, 500ms, 500ms}),
                         test::CaseName());

// An exchange that ends first stops the watchdog at once, and nothing is cut.
TEST(SocketWatchdogEndTest, EndsWithTheExchange) {
  SocketRegistry sockets;
  const auto start = std::chrono::steady_clock::now();
  bool fired = true;
  {
    ExchangeWatchdog watchdog(sockets, 30000ms, 10000ms);
    fired = watchdog.fired();
  }
  EXPECT_FALSE(fired);
  EXPECT_LT(std::chrono::steady_clock::now() - start, test::slack(test::Slack::kSteps));
}

}  // namespace
}  // namespace netcheck
