#include "agent/probe/resolve.hpp"

#include "agent/system/host_lookup.hpp"
#include "common/answer_text.hpp"

namespace netcheck {

std::string resolveDomainWithDNS(const std::string& domain, const std::string& dnsServer) {
  return resolveDomainWithDNSWithin(domain, dnsServer, kProbeResolverLimits);
}

std::string resolveDomainWithDNSWithin(const std::string& domain, const std::string& dnsServer,
                                       const StubResolverLimits& limits) {
  if (dnsServer.empty())
    return resolveDomain(domain);
  const StubLookup lookup = stubLookup(domain, dnsServer, limits);
  if (lookup.error)
    return formatProbeFailure(*lookup.error);
  return formatProbeAnswers(lookup.answers);
}

std::string resolveDomain(const std::string& domain) {
  // glibc's resolver blocks for good on a resolver file that never ends (a
  // FIFO), even for a name in the hosts file: it gets the probe's bound too.
  const HostLookup lookup = lookupHostWithin(domain, kProbeResolverLimits.lookupTimeout);
  if (lookup.error)
    return formatProbeFailure(*lookup.error);
  return formatProbeAnswers(lookup.addresses);
}

}  // namespace netcheck
