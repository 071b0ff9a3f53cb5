#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip_address.hpp"

namespace netcheck::collector {

// The header a trusted proxy names the caller in (nginx:
// `proxy_set_header X-Real-IP $remote_addr;`). X-Forwarded-For is never
// read: its left-most value is whatever the caller wrote.
inline constexpr std::string_view kRealIPHeader = "X-Real-IP";

// The peers whose kRealIPHeader is believed. IPv4-mapped IPv6 peers match
// their IPv4 address.
class TrustedProxies {
 public:
  TrustedProxies() = default;
  explicit TrustedProxies(std::vector<IPAddress> addresses);
  bool contains(const IPAddress& peer) const;
  const std::vector<IPAddress>& addresses() const { return addresses_; }

 private:
  std::vector<IPAddress> addresses_;
};

struct CallerAddress {
  std::string address;  // its text form; empty when refused
  std::string error;    // one line, when refused
};

// Whose request this is. `peer` is the socket's peer, nullopt on a Unix
// socket (only the proxy in front can reach one, so its peer counts as
// trusted); `realIP` holds every kRealIPHeader value the request carries.
// An untrusted peer is the caller whatever it sent. A trusted peer names
// the caller in exactly one kRealIPHeader holding a bare address; without
// one it is the caller itself (on a Unix socket, without one the request is
// refused). IPv4-mapped addresses are written as IPv4.
CallerAddress callerAddress(const std::optional<IPAddress>& peer,
                            const std::vector<std::string_view>& realIP,
                            const TrustedProxies& trusted);

}  // namespace netcheck::collector
