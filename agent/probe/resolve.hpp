#pragma once

#include <string>

namespace netcheck {

// Resolves `domain` through `dnsServer` alone (UDP port 53), or through the
// system resolver when `dnsServer` is empty, and returns "addr (label), ..."
// or "解析失败: <error>".
std::string resolveDomainWithDNS(const std::string& domain, const std::string& dnsServer);

// The same through the operating system's resolver.
std::string resolveDomain(const std::string& domain);

}  // namespace netcheck
