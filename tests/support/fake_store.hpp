#pragma once

// A store in memory for the collection server's tests: it keeps what it is
// given, answers from a thread of its own as a real store does, and can
// refuse every upload or hold them until the test lets them go.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "collector/store/store.hpp"

namespace netcheck::test {

class FakeStore final : public collector::Store {
 public:
  enum class Mode {
    store,        // keep each upload and answer `stored`
    unavailable,  // keep nothing and answer `unavailable`
    hold,         // keep each upload back, unanswered, until release()
  };

  ~FakeStore() override;

  void setMode(Mode mode);

  void submit(collector::Upload upload, std::function<void(collector::PutStatus)> done) override;
  std::optional<std::int64_t> purgeBefore(collector::Clock::time_point cutoff) override;
  bool forEach(const std::function<bool(const collector::StoredUpload&)>& visit) override;

  // Copies of what was stored so far.
  std::vector<collector::Upload> stored();
  // Waits until `count` uploads are held back, at most `timeout`.
  bool waitForHeld(std::size_t count, std::chrono::milliseconds timeout);
  // Stores every upload held back and answers `stored` for each.
  void release();

 private:
  void answerLater(std::function<void(collector::PutStatus)> done, collector::PutStatus status);

  std::mutex mutex_;
  std::condition_variable changed_;
  Mode mode_ = Mode::store;
  std::vector<collector::Upload> stored_;
  std::vector<std::pair<collector::Upload, std::function<void(collector::PutStatus)>>> held_;
  std::vector<std::thread> answerers_;
};

}  // namespace netcheck::test
