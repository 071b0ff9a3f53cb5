#pragma once

#include <chrono>
#include <string>

namespace netcheck {

// Resolves `domain` through `dnsServer` alone (UDP port 53), or through the
// system resolver when `dnsServer` is empty, and returns "addr (label), ..."
// or "解析失败: <error>".
std::string resolveDomainWithDNS(const std::string& domain, const std::string& dnsServer);

// The same through the operating system's resolver.
std::string resolveDomain(const std::string& domain);

// How long the stub resolver waits for a nameserver.
struct StubResolverLimits {
  std::chrono::milliseconds tryTimeout;  // the first try's; c-ares grows it on retries
  int tries;
  std::chrono::milliseconds deadline;  // for the whole lookup; then it is cancelled
};

// A silent nameserver costs 1.5 s + 3 s before c-ares gives up on its own;
// the deadline bounds the lookup where a c-ares version retries differently.
inline constexpr StubResolverLimits kProbeResolverLimits{
    .tryTimeout = std::chrono::milliseconds(1500),
    .tries = 2,
    .deadline = std::chrono::milliseconds(5000),
};

// resolveDomainWithDNS with the given limits in place of kProbeResolverLimits.
std::string resolveDomainWithDNSWithin(const std::string& domain, const std::string& dnsServer,
                                       const StubResolverLimits& limits);

}  // namespace netcheck
