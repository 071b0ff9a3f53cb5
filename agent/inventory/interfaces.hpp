#pragma once

#include <string>
#include <vector>

namespace netcheck {

// One up, non-loopback interface with at least one IPv4 address.
struct InterfaceDetails {
  std::string Name;
  std::vector<std::string> IPs;  // dotted decimal, in the order the system lists them
  std::vector<std::string> DNS;  // the resolver configuration's nameservers, shared by all entries
};

struct InterfacesInfo {
  std::vector<InterfaceDetails> details;
  std::string summary;   // "name|ip,ip|dns,dns;..."
  std::string outbound;  // "name (address)", "未知 (address)" or empty
};

// Inventory of the machine's interfaces and nameservers. Never fails: what
// cannot be read is left out.
InterfacesInfo getInterfacesInfo();

}  // namespace netcheck
