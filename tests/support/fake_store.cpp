#include "tests/support/fake_store.hpp"

namespace netcheck::test {

using collector::PutStatus;
using collector::Upload;

FakeStore::~FakeStore() {
  release();
  std::vector<std::thread> answerers;
  {
    const std::lock_guard lock(mutex_);
    answerers.swap(answerers_);
  }
  for (auto& thread : answerers)
    thread.join();
}

void FakeStore::setMode(Mode mode) {
  const std::lock_guard lock(mutex_);
  mode_ = mode;
}

void FakeStore::answerLater(std::function<void(PutStatus)> done, PutStatus status) {
  answerers_.emplace_back([done = std::move(done), status] { done(status); });
}

void FakeStore::submit(Upload upload, std::function<void(PutStatus)> done) {
  const std::lock_guard lock(mutex_);
  switch (mode_) {
    case Mode::store:
      stored_.push_back(std::move(upload));
      answerLater(std::move(done), PutStatus::stored);
      break;
    case Mode::unavailable:
      answerLater(std::move(done), PutStatus::unavailable);
      break;
    case Mode::hold:
      held_.emplace_back(std::move(upload), std::move(done));
      changed_.notify_all();
      break;
  }
}

std::optional<std::int64_t> FakeStore::purgeBefore(collector::Clock::time_point cutoff) {
  const std::lock_guard lock(mutex_);
  const auto before = stored_.size();
  std::erase_if(stored_, [&](const Upload& upload) { return upload.receivedAt < cutoff; });
  return static_cast<std::int64_t>(before - stored_.size());
}

bool FakeStore::forEach(const std::function<bool(const collector::StoredUpload&)>& visit) {
  const auto uploads = stored();
  std::int64_t id = 0;
  for (const auto& upload : uploads) {
    if (!visit({++id, upload}))
      break;
  }
  return true;
}

std::vector<Upload> FakeStore::stored() {
  const std::lock_guard lock(mutex_);
  return stored_;
}

bool FakeStore::waitForHeld(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return held_.size() >= count; });
}

void FakeStore::release() {
  const std::lock_guard lock(mutex_);
  for (auto& [upload, done] : held_) {
    stored_.push_back(std::move(upload));
    answerLater(std::move(done), PutStatus::stored);
  }
  held_.clear();
}

}  // namespace netcheck::test
