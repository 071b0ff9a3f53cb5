/*
 * Queues uploads under a mutex and hands them in batches to one writer thread, which gives every
 * callback of a batch the same status. Uploads that arrive during a write form the next batch
 * together. A refused upload's callback runs at once, on the submitting thread.
 */
#include "collector/store/group_commit.hpp"

#include <utility>

#include "collector/store/row.hpp"
#include "common/text.hpp"

namespace netcheck::collector {
namespace {

bool storableRecord(const ClientData& record) {
  for (const std::string* member : members(record)) {
    if (!storableText(*member)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool storableText(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t length = utf8SequenceLength(rest);
    // Length 0 must end the loop, since removing nothing would repeat forever.
    if (length == 0 || (length == 1 && rest[0] == '\0')) {
      return false;
    }
    rest.remove_prefix(length);
  }
  return true;
}

GroupCommitter::GroupCommitter(WriteBatch write)
    : write_(std::move(write)), thread_([this] { run(); }) {}

GroupCommitter::~GroupCommitter() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, or the writer could miss it between its check and its sleep.
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void GroupCommitter::submit(Upload upload, std::function<void(PutStatus)> done) {
  // One text the database rejects would fail the whole batch, so it is refused before queueing.
  if (!storableRecord(upload.record) || !storableText(upload.callerAddress) ||
      !storableText(upload.host)) {
    done(PutStatus::unavailable);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (queued_.size() < kMaxQueuedUploads && !stopping_) {
      queued_.push_back(std::move(upload));
      waiting_.push_back(std::move(done));
      wake_.notify_one();
      return;
    }
  }
  done(PutStatus::unavailable);
}

void GroupCommitter::run() {
  std::vector<Upload> batch;
  std::vector<std::function<void(PutStatus)>> dones;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
      if (queued_.empty()) {
        return;  // stopping, and nothing left to write
      }
      // Swapping both under one lock keeps callbacks paired with their uploads and lets submits
      // continue during the write.
      batch.swap(queued_);
      dones.swap(waiting_);
    }
    const PutStatus status = write_(batch) ? PutStatus::stored : PutStatus::unavailable;
    for (auto& done : dones) {
      done(status);
    }
    batch.clear();
    dones.clear();
  }
}

}  // namespace netcheck::collector
