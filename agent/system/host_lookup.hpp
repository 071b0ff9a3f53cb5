#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/ip_address.hpp"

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

// systemHostLookup(name) within `limit`, on a worker that is left behind
// at the limit (workWithin). When the limit passes first the result says
// timedOut, with the system resolver's text for a temporary failure; a
// worker that cannot be started gives an error too.
HostLookup lookupHostWithin(std::string name, std::chrono::milliseconds limit);

}  // namespace netcheck
