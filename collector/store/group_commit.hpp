#pragma once

// The one writer thread of a store: it takes every upload queued while the
// last commit ran and writes them in one transaction, so that one sync makes
// a whole batch durable.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "collector/store/store.hpp"

namespace netcheck::collector {

class GroupCommitter {
 public:
  // Writes every upload of the batch in one transaction and commits it:
  // true when all of them are durable, false when none of them was kept.
  // Runs on the writer thread alone.
  using WriteBatch = std::function<bool(const std::vector<Upload>&)>;

  explicit GroupCommitter(WriteBatch write);
  // Writes what is queued, then ends the thread.
  ~GroupCommitter();
  GroupCommitter(const GroupCommitter&) = delete;
  GroupCommitter& operator=(const GroupCommitter&) = delete;

  // Store::submit.
  void submit(Upload upload, std::function<void(PutStatus)> done);

 private:
  void run();

  WriteBatch write_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Upload> queued_;
  std::vector<std::function<void(PutStatus)>> waiting_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest is there
};

// The last failure of a store (Store::lastError); any thread may set or
// read it.
class FailureNote {
 public:
  void set(std::string why) {
    std::lock_guard lock(mutex_);
    why_ = std::move(why);
  }
  std::string get() const {
    std::lock_guard lock(mutex_);
    return why_;
  }

 private:
  mutable std::mutex mutex_;
  std::string why_;
};

// Whether the databases' text columns take `text`: valid UTF-8 without NUL.
bool storableText(const std::string& text);

}  // namespace netcheck::collector
