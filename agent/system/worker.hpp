#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace netcheck {

// How a piece of work given to workWithin() ended.
enum class WorkerEnd {
  finished,    // `result` holds what the work returned
  timedOut,    // the limit passed first; the thread goes on alone
  threw,       // the work threw (out of memory, say)
  notStarted,  // no thread, or no memory to hand the work over
};

template <typename Result>
struct WorkerOutcome {
  WorkerEnd end = WorkerEnd::notStarted;
  Result result{};  // set only when `end` is finished
};

namespace system_internal {

// Shared by the waiting caller and the worker thread; whichever lets go
// last frees it, so a thread left behind never touches freed memory.
template <typename Result>
struct PendingWork {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::optional<Result> result;  // empty once done: the work threw
};

}  // namespace system_internal

// `work(request)` on a thread of its own, waited for at most `limit`. When
// the limit passes first the thread is left to finish alone (neither
// getaddrinfo nor a library reading its files can be cancelled) and the
// outcome says timedOut. The thread owns `request`, moved in here, and
// `work` is a plain function, so it reaches nothing of the caller's:
// `Request` holds values, never pointers or references into the caller's
// frame. Never throws.
template <typename Result, typename Request>
WorkerOutcome<Result> workWithin(Result (*work)(const Request&),
                                 std::type_identity_t<Request> request,
                                 std::chrono::milliseconds limit) noexcept {
  static_assert(!std::is_pointer_v<Request>, "the thread must own what it uses");
  static_assert(
      std::is_nothrow_move_constructible_v<Result> && std::is_nothrow_move_assignable_v<Result>,
      "handing the result over must not fail");
  using Pending = system_internal::PendingWork<Result>;
  WorkerOutcome<Result> outcome;
  try {
    auto pending = std::make_shared<Pending>();
    std::thread worker([pending, work, owned = std::move(request)]() noexcept {
      std::optional<Result> result;
      try {
        result.emplace(work(owned));
      } catch (...) {
        // Left empty: the work threw.
      }
      const std::lock_guard<std::mutex> lock(pending->mutex);
      pending->result = std::move(result);
      pending->done = true;
      pending->finished.notify_one();
    });
    worker.detach();
    std::unique_lock<std::mutex> lock(pending->mutex);
    if (!pending->finished.wait_for(lock, limit, [&] { return pending->done; })) {
      outcome.end = WorkerEnd::timedOut;
    } else if (!pending->result) {
      outcome.end = WorkerEnd::threw;
    } else {
      outcome.end = WorkerEnd::finished;
      outcome.result = std::move(*pending->result);
    }
  } catch (...) {
    // No thread (or no memory for one): the work cannot be bounded.
    outcome.end = WorkerEnd::notStarted;
  }
  return outcome;
}

}  // namespace netcheck
