#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent/ip_address.hpp"

namespace netcheck {

// What a lookup of a host name gave: the addresses in the resolver's order,
// or its error text.
struct HostLookup {
  std::vector<IPAddress> addresses;
  std::optional<std::string> error;
  bool timedOut = false;  // the limit passed first; `error` says so
};

// The operating system's resolver (getaddrinfo, both families), with the
// hosts file, search domains and nameservers as the system has them.
// Blocks as long as the system resolver does.
HostLookup systemHostLookup(const std::string& name);

// systemHostLookup(name) within `limit`, as lookupWithin() bounds it.
HostLookup lookupHostWithin(std::string name, std::chrono::milliseconds limit);

namespace system_internal {

// Work for a thread that may be left behind at its limit and go on alone,
// after its caller has returned. The thread owns the job, and the job owns
// everything it touches: a reference or pointer into the caller's frame
// would be used after that frame is gone.
class WorkerJob {
 public:
  virtual ~WorkerJob() = default;
  virtual HostLookup run() = 0;
};

// The thread-and-wait machinery behind lookupWithin(): runs `job` on a
// thread of its own and waits for it at most `limit`. A null `job` (no
// memory to make it) fails as a thread that cannot be started does.
HostLookup runWithin(std::unique_ptr<WorkerJob> job, std::chrono::milliseconds limit) noexcept;

}  // namespace system_internal

// `lookup(request)` on a thread of its own, waited for at most `limit`.
// When the limit passes first the thread is left to finish alone (neither
// getaddrinfo nor a resolver reading its files can be cancelled) and the
// result says timedOut, with the system resolver's text for a temporary
// failure. The thread owns `request`, moved in here, and `lookup` is a
// plain function, so it reaches nothing of the caller's: `Request` holds
// values, never pointers or references into the caller's frame. Never
// throws; a thread that cannot be started gives an error too.
template <typename Request>
HostLookup lookupWithin(std::type_identity_t<HostLookup (*)(const Request&)> lookup,
                        Request request, std::chrono::milliseconds limit) noexcept {
  static_assert(!std::is_pointer_v<Request>, "the thread must own what it uses");
  class Job final : public system_internal::WorkerJob {
   public:
    Job(HostLookup (*fn)(const Request&), Request owned)
        : lookup_(fn), request_(std::move(owned)) {}
    HostLookup run() override { return lookup_(request_); }

   private:
    HostLookup (*lookup_)(const Request&);
    Request request_;
  };
  std::unique_ptr<system_internal::WorkerJob> job;
  try {
    job = std::make_unique<Job>(lookup, std::move(request));
  } catch (...) {
    // Left null: reported as a thread that cannot be started.
  }
  return system_internal::runWithin(std::move(job), limit);
}

}  // namespace netcheck
