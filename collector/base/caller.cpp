/*
 * Decides which address a request is put down to: the socket's peer, or the one a trusted proxy
 * names. Addresses pass through unmapped before they are compared or written, so that one host has
 * one text form.
 */
#include "collector/base/caller.hpp"

#include <algorithm>
#include <utility>

namespace netcheck::collector {

namespace {

// IPv4-mapped IPv6 addresses as the IPv4 address they stand for.
IPAddress unmapped(const IPAddress& address) {
  if (address.size == 16) {
    if (const auto v4 = asIPv4(address))
      return IPAddress::v4(*v4);
  }
  return address;
}

bool sameAddress(const IPAddress& a, const IPAddress& b) {
  // Sizes are compared first, and then just the bytes in use, so an IPv4 address cannot equal an
  // IPv6 one that begins alike.
  return a.size == b.size && std::equal(a.bytes.begin(), a.bytes.begin() + a.size, b.bytes.begin());
}

}  // namespace

TrustedProxies::TrustedProxies(std::vector<IPAddress> addresses)
    : addresses_(std::move(addresses)) {}

bool TrustedProxies::contains(const IPAddress& peer) const {
  const IPAddress wanted = unmapped(peer);
  return std::any_of(addresses_.begin(), addresses_.end(), [&](const IPAddress& trusted) {
    return sameAddress(unmapped(trusted), wanted);
  });
}

CallerAddress callerAddress(const std::optional<IPAddress>& peer,
                            const std::vector<std::string_view>& realIP,
                            const TrustedProxies& trusted) {
  if (peer && !trusted.contains(*peer))
    return {formatIPAddress(unmapped(*peer)), {}};
  if (realIP.empty()) {
    if (peer)
      return {formatIPAddress(unmapped(*peer)), {}};
    return {{}, "the proxy named no caller (X-Real-IP)"};
  }
  if (realIP.size() > 1)
    return {{}, "more than one X-Real-IP header"};
  const auto named = parseIPAddress(realIP.front());
  if (!named)
    return {{}, "X-Real-IP is not an address"};
  return {formatIPAddress(unmapped(*named)), {}};
}

}  // namespace netcheck::collector
