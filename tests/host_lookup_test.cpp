#include "agent/system/host_lookup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/test_support.hpp"

namespace netcheck {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(LookupWithin, PassesOnAnAnswerThatComesInTime) {
  const HostLookup result = lookupWithin(
      [] {
        HostLookup answer;
        answer.addresses.push_back(IPAddress::v4({192, 0, 2, 1}));
        return answer;
      },
      test::slack(milliseconds(2000)));
  EXPECT_FALSE(result.error.has_value());
  EXPECT_FALSE(result.timedOut);
  ASSERT_EQ(result.addresses.size(), 1u);
  EXPECT_EQ(formatIPAddress(result.addresses[0]), "192.0.2.1");
}

TEST(LookupWithin, PassesOnTheResolversError) {
  const HostLookup result = lookupWithin(
      [] {
        HostLookup answer;
        answer.error = "Name or service not known";
        return answer;
      },
      test::slack(milliseconds(2000)));
  EXPECT_EQ(result.error, "Name or service not known");
  EXPECT_FALSE(result.timedOut);
}

// A lookup that never ends (a resolver file that is a FIFO, a nameserver
// that never answers) costs the limit and no more; the thread left behind
// finishes later on its own.
TEST(LookupWithin, GivesUpAtTheLimit) {
  const milliseconds limit(200);
  const auto started = Clock::now();
  const HostLookup result = lookupWithin(
      [] {
        std::this_thread::sleep_for(milliseconds(1500));
        HostLookup late;
        late.addresses.push_back(IPAddress::v4({192, 0, 2, 1}));
        return late;
      },
      limit);
  const auto spent = Clock::now() - started;
  EXPECT_TRUE(result.timedOut);
  EXPECT_TRUE(result.error.has_value());
  EXPECT_TRUE(result.addresses.empty());
  EXPECT_GE(spent, limit);
  EXPECT_LT(spent, limit + test::slack(milliseconds(800)));
}

TEST(LookupHostWithin, UsesTheHostsFile) {
  const HostLookup result = lookupHostWithin("localhost", test::slack(milliseconds(5000)));
  ASSERT_FALSE(result.error.has_value()) << *result.error;
  ASSERT_FALSE(result.addresses.empty());
}

}  // namespace
}  // namespace netcheck
