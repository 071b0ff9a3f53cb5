#include "agent/system/host_lookup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/test_support.hpp"

namespace netcheck {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

HostLookup answerWith(const IPAddress& address) {
  HostLookup answer;
  answer.addresses.push_back(address);
  return answer;
}

TEST(LookupWithin, PassesOnAnAnswerThatComesInTime) {
  const HostLookup result =
      lookupWithin(&answerWith, IPAddress::v4({192, 0, 2, 1}), test::slack(test::Slack::kSteps));
  EXPECT_FALSE(result.error.has_value());
  EXPECT_FALSE(result.timedOut);
  ASSERT_EQ(result.addresses.size(), 1u);
  EXPECT_EQ(formatIPAddress(result.addresses[0]), "192.0.2.1");
}

TEST(LookupWithin, PassesOnTheResolversError) {
  const HostLookup result = lookupWithin(
      +[](const std::string& error) {
        HostLookup answer;
        answer.error = error;
        return answer;
      },
      std::string("Name or service not known"), test::slack(test::Slack::kSteps));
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
      +[](const milliseconds& delay) {
        std::this_thread::sleep_for(delay);
        return answerWith(IPAddress::v4({192, 0, 2, 1}));
      },
      // Sleeps past the bound below at every slack scale.
      test::slack(test::Slack::kSteps), limit);
  const auto spent = Clock::now() - started;
  EXPECT_TRUE(result.timedOut);
  EXPECT_TRUE(result.error.has_value());
  EXPECT_TRUE(result.addresses.empty());
  EXPECT_GE(spent, limit);
  EXPECT_LT(spent, limit + test::slack(test::Slack::kStep));
}

// The thread left behind uses its own copy of the request after the caller
// has returned and its frame is gone (the sanitizer build sees any use of
// the caller's memory).
TEST(LookupWithin, ThreadLeftBehindOwnsItsRequest) {
  struct Request {
    std::string name;
    std::shared_ptr<std::promise<std::string>> seen;
  };
  auto seen = std::make_shared<std::promise<std::string>>();
  std::future<std::string> later = seen->get_future();
  {
    Request request{.name = std::string(100, 'n'), .seen = seen};
    const HostLookup result = lookupWithin(
        +[](const Request& r) {
          std::this_thread::sleep_for(milliseconds(300));
          r.seen->set_value(r.name);
          return HostLookup{};
        },
        std::move(request), milliseconds(50));
    EXPECT_TRUE(result.timedOut);
  }
  ASSERT_EQ(later.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(later.get(), std::string(100, 'n'));
}

TEST(LookupHostWithin, UsesTheHostsFile) {
  const HostLookup result = lookupHostWithin("localhost", test::slack(test::Slack::kRun));
  ASSERT_FALSE(result.error.has_value()) << *result.error;
  ASSERT_FALSE(result.addresses.empty());
}

}  // namespace
}  // namespace netcheck
