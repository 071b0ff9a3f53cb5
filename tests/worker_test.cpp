#include "agent/system/worker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/test_support.hpp"

namespace netcheck {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(WorkWithin, HandsOverWhatTheWorkReturned) {
  const WorkerOutcome<std::string> outcome = workWithin(
      +[](const std::string& name) { return name + " done"; }, std::string("lookup"),
      test::slack(test::Slack::kSteps));
  EXPECT_EQ(outcome.end, WorkerEnd::finished);
  EXPECT_EQ(outcome.result, "lookup done");
}

TEST(WorkWithin, SaysWhenTheWorkThrew) {
  const WorkerOutcome<int> outcome = workWithin(
      +[](const int&) -> int { throw std::bad_alloc(); }, 1, test::slack(test::Slack::kSteps));
  EXPECT_EQ(outcome.end, WorkerEnd::threw);
}

// Work that never ends (a resolver file that is a FIFO, a nameserver that
// never answers) costs the limit and no more; the thread left behind
// finishes later on its own.
TEST(WorkWithin, GivesUpAtTheLimit) {
  const milliseconds limit(200);
  const auto started = Clock::now();
  const WorkerOutcome<int> outcome = workWithin(
      +[](const milliseconds& delay) {
        std::this_thread::sleep_for(delay);
        return 7;
      },
      // Sleeps past the bound below at every slack scale.
      test::slack(test::Slack::kSteps), limit);
  const auto spent = Clock::now() - started;
  EXPECT_EQ(outcome.end, WorkerEnd::timedOut);
  EXPECT_EQ(outcome.result, 0);
  EXPECT_GE(spent, limit);
  EXPECT_LT(spent, limit + test::slack(test::Slack::kStep));
}

// The thread left behind uses its own copy of the request after the caller
// has returned and its frame is gone (the sanitizer build sees any use of
// the caller's memory).
TEST(WorkWithin, ThreadLeftBehindOwnsItsRequest) {
  struct Request {
    std::string name;
    std::shared_ptr<std::promise<std::string>> seen;
  };
  auto seen = std::make_shared<std::promise<std::string>>();
  std::future<std::string> later = seen->get_future();
  {
    Request request{.name = std::string(100, 'n'), .seen = seen};
    const WorkerOutcome<bool> outcome = workWithin(
        +[](const Request& r) {
          std::this_thread::sleep_for(milliseconds(300));
          r.seen->set_value(r.name);
          return true;
        },
        std::move(request), milliseconds(50));
    EXPECT_EQ(outcome.end, WorkerEnd::timedOut);
  }
  ASSERT_EQ(later.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(later.get(), std::string(100, 'n'));
}

}  // namespace
}  // namespace netcheck
