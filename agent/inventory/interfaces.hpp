#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ip_address.hpp"

namespace netcheck {

// The resolver configuration's nameservers as one list that every interface
// entry of a run shares. Built once and never changed after, so a copy
// shares the list instead of copying it: a hundred entries cost one list.
class NameserverList {
 public:
  NameserverList() = default;
  NameserverList(std::vector<std::string> servers);  // NOLINT: a list is a plain value
  NameserverList(std::initializer_list<std::string> servers);

  // The addresses, in file order; empty when there are none.
  const std::vector<std::string>& servers() const;
  bool empty() const { return servers().empty(); }
  std::vector<std::string>::const_iterator begin() const { return servers().begin(); }
  std::vector<std::string>::const_iterator end() const { return servers().end(); }

  // True when both hold the very same list, not merely equal ones.
  bool sharedWith(const NameserverList& other) const { return list_ == other.list_; }

  friend bool operator==(const NameserverList& a, const NameserverList& b) {
    return a.servers() == b.servers();
  }

 private:
  std::shared_ptr<const std::vector<std::string>> list_;
};

// One up, non-loopback interface with at least one IPv4 address.
struct InterfaceDetails {
  std::string Name;
  std::vector<std::string> IPs;  // dotted decimal, in the order the system lists them
  NameserverList DNS;            // the resolver configuration's nameservers, shared by all entries
};

// The outbound address and the interface that carries it.
struct OutboundInterface {
  std::string name;     // empty when no listed interface carries the address
  std::string address;  // dotted decimal, as getOutboundIP() gives it

  bool operator==(const OutboundInterface&) const = default;
};

// What the interface listing and the resolver file give: the interface
// entries and the outbound interface.
struct Inventory {
  std::vector<InterfaceDetails> details;
  std::optional<OutboundInterface> outbound;  // nullopt: the outbound address is unknown
};

// One interface as the system lists it, copied out of the system's own
// structures.
struct SystemInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  // In the order the system gives them; nullopt for an entry that carries no
  // IP address (a link-layer address, or none at all).
  std::vector<std::optional<IPAddress>> addresses;
};

// The system's interfaces in the order it lists them, each name once (at its
// first appearance) with all its addresses. Empty when the listing fails.
std::vector<SystemInterface> listSystemInterfaces();

// The inventory of `interfaces`: the up, non-loopback ones with at least one
// non-loopback IPv4 (or IPv4-mapped) address, each sharing `nameservers`;
// and the outbound interface, the one that carries `outboundIP` (the last
// one listed when several do, no name when none does), nullopt when
// `outboundIP` is empty. The outbound interface is looked for among all of
// them and its entry is always kept; of the others only as many as fit
// beside it within kMaxInterfaceEntries, the first ones listed. Each entry
// keeps its first kMaxInterfaceAddresses addresses.
Inventory buildInventory(const std::vector<SystemInterface>& interfaces,
                         const NameserverList& nameservers, const std::string& outboundIP);

// Inventory of the machine's interfaces and nameservers. Never fails: what
// cannot be read is left out.
Inventory getInterfacesInfo();

}  // namespace netcheck
