#pragma once

#include <string>

#include "agent/base/limits.hpp"
#include "agent/probe/stub_resolver.hpp"

namespace netcheck {

// Resolves `domain` through `dnsServer` alone (UDP port 53), or through the
// system resolver when `dnsServer` is empty, and returns "addr (label), ..."
// or "解析失败: <error>".
std::string resolveDomainWithDNS(const std::string& domain, const std::string& dnsServer);

// The same through the operating system's resolver.
std::string resolveDomain(const std::string& domain);

// The probe's limits (agent/base/limits.hpp): the lookup timeout also bounds the
// system resolver's lookup.
inline constexpr StubResolverLimits kProbeResolverLimits{
    .tryTimeout = kProbeTryTimeout,
    .tries = kProbeTries,
    .lookupTimeout = kProbeTimeout,
};

// resolveDomainWithDNS with the given limits in place of kProbeResolverLimits.
std::string resolveDomainWithDNSWithin(const std::string& domain, const std::string& dnsServer,
                                       const StubResolverLimits& limits);

}  // namespace netcheck
