#include "agent/system/host_lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace netcheck {
namespace {

struct FreeAddrinfo {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

// Shared by the waiting caller and the lookup thread; whichever lets go last
// frees it, so a thread left behind never touches freed memory.
struct PendingLookup {
  std::mutex mutex;
  std::condition_variable finished;
  std::optional<HostLookup> result;
};

HostLookup failedLookup(std::string error, bool timedOut) {
  HostLookup result;
  result.error = std::move(error);
  result.timedOut = timedOut;
  return result;
}

}  // namespace

HostLookup systemHostLookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
  const int savedErrno = errno;
  const std::unique_ptr<addrinfo, FreeAddrinfo> owned(list);
  HostLookup result;
  if (rc != 0) {
    result.error = rc == EAI_SYSTEM ? std::strerror(savedErrno) : gai_strerror(rc);
    return result;
  }
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (const auto address = addressFromSockaddr(ai->ai_addr))
      result.addresses.push_back(*address);
  }
  return result;
}

namespace system_internal {

HostLookup runWithin(std::unique_ptr<WorkerJob> job, std::chrono::milliseconds limit) noexcept {
  if (!job) {
    return failedLookup(gai_strerror(EAI_SYSTEM), false);
  }
  try {
    auto pending = std::make_shared<PendingLookup>();
    std::thread worker([pending, job = std::move(job)]() noexcept {
      HostLookup result;
      try {
        result = job->run();
      } catch (...) {
        result = failedLookup(std::strerror(ENOMEM), false);
      }
      const std::lock_guard<std::mutex> lock(pending->mutex);
      pending->result = std::move(result);
      pending->finished.notify_one();
    });
    worker.detach();
    std::unique_lock<std::mutex> lock(pending->mutex);
    if (!pending->finished.wait_for(lock, limit, [&] { return pending->result.has_value(); }))
      return failedLookup(gai_strerror(EAI_AGAIN), true);
    return std::move(*pending->result);
  } catch (...) {
    // No thread (or no memory for one): the lookup cannot be bounded.
    return failedLookup(gai_strerror(EAI_SYSTEM), false);
  }
}

}  // namespace system_internal

HostLookup lookupHostWithin(std::string name, std::chrono::milliseconds limit) {
  return lookupWithin(&systemHostLookup, std::move(name), limit);
}

}  // namespace netcheck
