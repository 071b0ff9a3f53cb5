#include "agent/probe/resolve.hpp"

namespace netcheck {

std::string resolveDomainWithDNS(const std::string&, const std::string&) {
  return {};
}  // TODO(probe)
std::string resolveDomain(const std::string&) {
  return {};
}  // TODO(probe)

}  // namespace netcheck
