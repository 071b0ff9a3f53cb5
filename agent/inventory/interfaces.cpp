#include "agent/inventory/interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "agent/base/limits.hpp"
#include "agent/inventory/outbound.hpp"
#include "agent/inventory/resolv_conf.hpp"

namespace netcheck {

namespace {

// The kept text of `address`: dotted decimal for a non-loopback IPv4 or
// IPv4-mapped address, nothing otherwise.
std::optional<std::string> usableIPv4(const std::optional<IPAddress>& address) {
  if (!address)
    return std::nullopt;
  const auto v4 = asIPv4(*address);
  if (!v4 || (*v4)[0] == 127)
    return std::nullopt;
  return formatIPv4(*v4);
}

}  // namespace

std::vector<SystemInterface> listSystemInterfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0)
    return {};
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(head, &freeifaddrs);

  std::vector<SystemInterface> interfaces;
  for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
    const std::string name = entry->ifa_name != nullptr ? entry->ifa_name : "";
    auto it = std::find_if(interfaces.begin(), interfaces.end(),
                           [&](const SystemInterface& i) { return i.name == name; });
    if (it == interfaces.end()) {
      SystemInterface added;
      added.name = name;
      added.up = (entry->ifa_flags & IFF_UP) != 0;
      added.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
      it = interfaces.insert(interfaces.end(), std::move(added));
    }
    it->addresses.push_back(addressFromSockaddr(entry->ifa_addr));
  }
  return interfaces;
}

NameserverList::NameserverList(std::vector<std::string> servers)
    : list_(std::make_shared<const std::vector<std::string>>(std::move(servers))) {}

NameserverList::NameserverList(std::initializer_list<std::string> servers)
    : NameserverList(std::vector<std::string>(servers)) {}

const std::vector<std::string>& NameserverList::servers() const {
  static const std::vector<std::string> kNone;
  return list_ ? *list_ : kNone;
}

Inventory buildInventory(const std::vector<SystemInterface>& interfaces,
                         const NameserverList& nameservers, const std::string& outboundIP) {
  const auto listed = [](const SystemInterface& interface) {
    return interface.up && !interface.loopback;
  };
  // The outbound interface first, among all of them: the caps below must
  // never drop it, since the probe asks its nameserver.
  std::string outboundIFName;
  for (const auto& interface : interfaces) {
    if (!listed(interface))
      continue;
    for (const auto& address : interface.addresses) {
      if (const auto text = usableIPv4(address); text && *text == outboundIP)
        outboundIFName = interface.name;
    }
  }

  Inventory info;
  // Whether the outbound interface still needs one of the capped places.
  bool outboundPending = !outboundIFName.empty();
  for (const auto& interface : interfaces) {
    if (!listed(interface))
      continue;
    const bool outbound = outboundPending && interface.name == outboundIFName;
    if (!outbound && info.details.size() + (outboundPending ? 1 : 0) >= kMaxInterfaceEntries)
      continue;
    InterfaceDetails entry{.Name = interface.name, .IPs = {}, .DNS = nameservers};
    for (const auto& address : interface.addresses) {
      if (entry.IPs.size() == kMaxInterfaceAddresses)
        break;
      if (auto text = usableIPv4(address))
        entry.IPs.push_back(std::move(*text));
    }
    if (entry.IPs.empty())
      continue;
    outboundPending = outboundPending && !outbound;
    info.details.push_back(std::move(entry));
  }

  if (!outboundIP.empty())
    info.outbound = OutboundInterface{.name = std::move(outboundIFName), .address = outboundIP};
  return info;
}

Inventory getInterfacesInfo() {
  const std::string outboundIP = getOutboundIP();
  return buildInventory(listSystemInterfaces(), systemNameservers(), outboundIP);
}

}  // namespace netcheck
