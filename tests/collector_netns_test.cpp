#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "agent/base/limits.hpp"
#include "agent/server/collector.hpp"
#include "common/client_data.hpp"
#include "tests/support/own_network.hpp"
#include "tests/support/test_support.hpp"

// The collector with /etc files of its own, in a network namespace of its
// own: nothing it looks up can reach a real nameserver.

namespace netcheck {
namespace {

using Clock = std::chrono::steady_clock;
using CollectorOwnNetworkTest = test::OwnNetworkTest;

// A resolver file that never ends holds up libcurl's lookup of the
// collection server's name. Where libcurl cannot leave its resolver behind
// (before 7.87) the program looks the name up itself: each exchange still
// ends at its own limit.
TEST_F(CollectorOwnNetworkTest, OwnLookupOfTheServerNameEndsAtEachExchangesLimit) {
  inOwnNetwork([&] {
    ASSERT_NO_FATAL_FAILURE(useEtcFiles("127.0.0.1 collector.test\n", ""));
    ASSERT_NO_FATAL_FAILURE(useEndlessResolverFile());
    // With a proxy the name would be the proxy's to look up.
    std::deque<test::ScopedEnv> withoutProxies;
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
      withoutProxies.emplace_back(name, std::nullopt);
    LibcurlPlan ownLookup = thisProgramsPlan();
    ownLookup.lookup = LibcurlPlan::Lookup::ownBounded;
    Collector collector("https://collector.test:1/",
                        CollectorOptions{.caFile = {}, .plan = ownLookup});
    auto started = Clock::now();
    EXPECT_EQ(collector.getPublicIP(), "");
    auto spent = Clock::now() - started;
    EXPECT_GE(spent, kPublicIPTimeout);
    EXPECT_LT(spent, kPublicIPTimeout + test::slack(test::Slack::kStep));

    started = Clock::now();
    const UploadOutcome outcome = collector.upload(ClientData{});
    spent = Clock::now() - started;
    EXPECT_EQ(outcome.error, "Resolving timed out after " +
                                 std::to_string(kUploadConnectTimeout.count()) + " milliseconds");
    EXPECT_GE(spent, kUploadConnectTimeout);
    EXPECT_LT(spent, kUploadConnectTimeout + test::slack(test::Slack::kStep));
  });
}

}  // namespace
}  // namespace netcheck
