#include "agent/system/host_lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "agent/system/worker.hpp"

namespace netcheck {
namespace {

struct FreeAddrinfo {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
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

HostLookup lookupHostWithin(std::string name, std::chrono::milliseconds limit) {
  WorkerOutcome<HostLookup> outcome = workWithin(&systemHostLookup, std::move(name), limit);
  switch (outcome.end) {
    case WorkerEnd::finished:
      return std::move(outcome.result);
    case WorkerEnd::timedOut:
      return failedLookup(gai_strerror(EAI_AGAIN), true);
    case WorkerEnd::threw:
      return failedLookup(std::strerror(ENOMEM), false);
    case WorkerEnd::notStarted:
      break;
  }
  return failedLookup(gai_strerror(EAI_SYSTEM), false);
}

}  // namespace netcheck
