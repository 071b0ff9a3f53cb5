#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace netcheck {

using IPv4Bytes = std::array<std::uint8_t, 4>;
using IPv6Bytes = std::array<std::uint8_t, 16>;

// An IPv4 (4 bytes) or IPv6 (16 bytes) address.
struct IPAddress {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t size = 0;

  static IPAddress v4(const IPv4Bytes& b);
  static IPAddress v6(const IPv6Bytes& b);
};

// Strict dotted decimal: exactly four decimal parts 0-255 with no leading
// zeros ("0" itself is fine), nothing before, between or after them. The
// same on every system: inet_pton's leniency varies (some accept 010.0.0.1).
std::optional<IPv4Bytes> parseIPv4(std::string_view text);

// A bare address literal: strict dotted-decimal IPv4 or IPv6 text (whose
// dotted tail, if any, follows the IPv4 rule). Anything else fails: a zone
// suffix, a port, brackets, a trailing comment or an embedded NUL.
std::optional<IPAddress> parseIPAddress(std::string_view text);

// The IPv4 address behind `address`: its 4 bytes, or the last 4 of an
// IPv4-mapped IPv6 address (::ffff:a.b.c.d).
std::optional<IPv4Bytes> asIPv4(const IPAddress& address);

std::string formatIPv4(const IPv4Bytes& address);

// RFC 5952 text: lower-case hexadecimal without leading zeros, the longest
// (first, on a tie) run of two or more zero groups written as "::", and an
// IPv4-mapped address as ::ffff:a.b.c.d.
std::string formatIPv6(const IPv6Bytes& address);

// The address inside a system socket address; nullopt for a null pointer or
// a family other than AF_INET and AF_INET6 (a link-layer entry, say). The
// structure must be as large as its family's, as the system hands them out.
std::optional<IPAddress> addressFromSockaddr(const sockaddr* sa);

// Dotted decimal for IPv4 and IPv4-mapped addresses, RFC 5952 otherwise.
std::string formatIPAddress(const IPAddress& address);

}  // namespace netcheck
