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

  // The console's queries: the server's upload tests do not use them, so
  // each one fails as a store that cannot read.
  void useExitLines(std::shared_ptr<const ExitLines>, std::string) override {}
  std::optional<std::int64_t> relabelExitLines(std::stop_token) override { return std::nullopt; }
  std::optional<collector::RecordPage> recordPage(const collector::RecordSelection&,
                                                  const std::optional<collector::PageKey>&,
                                                  std::size_t) override {
    return std::nullopt;
  }
  collector::RecordLookup recordWithEarlier(std::int64_t, std::size_t) override { return {}; }
  bool forEachRecord(const collector::RecordSelection&,
                     const std::function<bool(const collector::StoredRecord&)>&) override {
    return false;
  }
  std::optional<collector::Overview> overview() override { return std::nullopt; }
  collector::AccountChange addAccount(const std::string&, const std::string&, const std::string&,
                                      collector::Clock::time_point) override {
    return collector::AccountChange::failed;
  }
  std::optional<std::optional<collector::Account>> findAccount(const std::string&) override {
    return std::nullopt;
  }
  std::optional<std::vector<collector::Account>> accounts() override { return std::nullopt; }
  collector::AccountChange setAccountRole(const std::string&, const std::string&,
                                          collector::Clock::time_point) override {
    return collector::AccountChange::failed;
  }
  collector::AccountChange setAccountPassword(const std::string&, const std::string&,
                                              collector::Clock::time_point) override {
    return collector::AccountChange::failed;
  }
  collector::AccountChange setAccountDisabled(const std::string&, bool,
                                              collector::Clock::time_point) override {
    return collector::AccountChange::failed;
  }
  collector::AccountChange removeAccount(const std::string&) override {
    return collector::AccountChange::failed;
  }
  bool createSession(const std::string&, std::int64_t, collector::Clock::time_point,
                     collector::Clock::time_point) override {
    return false;
  }
  std::optional<std::optional<collector::SessionRecord>> findSession(
      const std::string&, collector::Clock::time_point) override {
    return std::nullopt;
  }
  bool touchSession(const std::string&, collector::Clock::time_point) override { return false; }
  bool revokeSession(const std::string&) override { return false; }
  std::optional<std::int64_t> revokeSessions(std::int64_t) override { return std::nullopt; }
  std::optional<std::int64_t> purgeSessions(collector::Clock::time_point,
                                            collector::Clock::time_point) override {
    return std::nullopt;
  }
  std::optional<collector::LoginFailures> loginFailures(const std::string&) override {
    return std::nullopt;
  }
  bool noteLoginFailure(const std::string&, collector::Clock::time_point) override { return false; }
  bool forgetLoginFailures(const std::string&) override { return false; }
  std::optional<std::int64_t> purgeLoginFailures(collector::Clock::time_point) override {
    return std::nullopt;
  }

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
