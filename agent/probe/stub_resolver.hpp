#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/ip_address.hpp"

namespace netcheck {

// How long the stub resolver waits for a nameserver.
struct StubResolverLimits {
  std::chrono::milliseconds tryTimeout;  // the first try's; c-ares grows it on retries
  int tries;
  std::chrono::milliseconds lookupTimeout;  // for the whole lookup; then it is cancelled
};

// What one nameserver answered, before formatting.
struct StubLookup {
  std::vector<IPAddress> answers;    // IPv4 first, each family in the nameserver's order
  std::optional<std::string> error;  // c-ares's own text, set only when no answer came
};

// Asks `dnsServer` alone (one address, UDP port 53) for the IPv4 and IPv6
// addresses of `domain` through c-ares, both families at once, so that one
// family's answers stand even when the other never comes. Nothing of the
// system's resolver configuration, hosts file or search list is used. Ends
// within `limits.lookupTimeout` of the call, the resolver's set-up included,
// and a short hand-over; lookups still open then count as timed out, and a
// set-up still blocked then gives the timeout text too (it is left to finish
// on a thread of its own).
StubLookup stubLookup(const std::string& domain, const std::string& dnsServer,
                      const StubResolverLimits& limits);

}  // namespace netcheck
