#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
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

// Runs `lookup` on a thread of its own and waits for it at most `limit`.
// When the limit passes first the thread is left to finish alone (getaddrinfo
// cannot be cancelled) and the result says timedOut, with the system
// resolver's text for a temporary failure. Never throws; a thread that
// cannot be started gives an error too.
HostLookup lookupWithin(std::function<HostLookup()> lookup, std::chrono::milliseconds limit);

// systemHostLookup(name) within `limit`.
HostLookup lookupHostWithin(const std::string& name, std::chrono::milliseconds limit);

}  // namespace netcheck
