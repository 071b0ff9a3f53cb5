#pragma once

#include <chrono>
#include <string>

#include "agent/probe/stub_resolver.hpp"

namespace netcheck {

// Resolves `domain` through `dnsServer` alone (UDP port 53), or through the
// system resolver when `dnsServer` is empty, and returns "addr (label), ..."
// or "解析失败: <error>".
std::string resolveDomainWithDNS(const std::string& domain, const std::string& dnsServer);

// The same through the operating system's resolver.
std::string resolveDomain(const std::string& domain);

// A silent nameserver costs 1.5 s + 3 s before c-ares gives up on its own;
// the lookup timeout bounds the lookup where a c-ares version retries
// differently, and bounds the system resolver's lookup too.
inline constexpr StubResolverLimits kProbeResolverLimits{
    .tryTimeout = std::chrono::milliseconds(1500),
    .tries = 2,
    .lookupTimeout = std::chrono::milliseconds(5000),
};

// resolveDomainWithDNS with the given limits in place of kProbeResolverLimits.
std::string resolveDomainWithDNSWithin(const std::string& domain, const std::string& dnsServer,
                                       const StubResolverLimits& limits);

}  // namespace netcheck
