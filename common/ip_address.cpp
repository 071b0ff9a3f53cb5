/*
 * Converts addresses between text, system socket structures and the IPAddress value, whose size of
 * 4 or 16 tells how many of its bytes count. Text is tried as strict IPv4 first and only then
 * given to inet_pton as IPv6. Parsing keeps an IPv4-mapped address in its 16-byte form; asIPv4 is
 * the one place that recognises the mapping, and the formatters rely on it.
 */
#include "common/ip_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace netcheck {

IPAddress IPAddress::v4(const IPv4Bytes& b) {
  IPAddress a;
  std::copy(b.begin(), b.end(), a.bytes.begin());
  a.size = 4;
  return a;
}

IPAddress IPAddress::v6(const IPv6Bytes& b) {
  IPAddress a;
  a.bytes = b;
  a.size = 16;
  return a;
}

std::optional<IPv4Bytes> parseIPv4(std::string_view text) {
  IPv4Bytes out{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    unsigned value = 0;
    // Stopping after three digits keeps value at 999 or less, so it cannot overflow; a fourth
    // digit then fails the check for a dot or for the end of the text.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0'))
      return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(value);
    if (part == 4)
      break;
    if (i >= text.size() || text[i] != '.')
      return std::nullopt;
    ++i;
  }
  if (i != text.size())
    return std::nullopt;
  return out;
}

std::optional<IPAddress> parseIPAddress(std::string_view text) {
  if (const auto v4 = parseIPv4(text))
    return IPAddress::v4(*v4);
  // inet_pton reads a C string: an embedded NUL would hide whatever follows.
  if (text.find(':') == std::string_view::npos || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  // Some systems' inet_pton accept leading zeros in the dotted tail of an
  // IPv6 text (::ffff:010.0.0.1); hold that tail to the same strict rule.
  if (text.find('.') != std::string_view::npos && !parseIPv4(text.substr(text.rfind(':') + 1)))
    return std::nullopt;
  const std::string s(text);
  IPv6Bytes v6{};
  if (inet_pton(AF_INET6, s.c_str(), v6.data()) == 1)
    return IPAddress::v6(v6);
  return std::nullopt;
}

std::optional<IPv4Bytes> asIPv4(const IPAddress& address) {
  static constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0,    0,
                                                              0, 0, 0, 0, 0xff, 0xff};
  const auto* b = address.bytes.data();
  if (address.size == 4)
    return IPv4Bytes{b[0], b[1], b[2], b[3]};
  // The size test comes first because the bytes past the fourth of an IPv4 address are only
  // padding.
  if (address.size == 16 && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), b)) {
    return IPv4Bytes{b[12], b[13], b[14], b[15]};
  }
  return std::nullopt;
}

std::optional<IPAddress> addressFromSockaddr(const sockaddr* sa) {
  if (sa == nullptr)
    return std::nullopt;
  if (sa->sa_family == AF_INET) {
    sockaddr_in sin;
    // Copied rather than cast, so the caller's pointer needs no particular alignment. The address
    // bytes are already in network order, which is the order IPAddress keeps.
    std::memcpy(&sin, sa, sizeof sin);
    IPv4Bytes bytes;
    std::memcpy(bytes.data(), &sin.sin_addr, bytes.size());
    return IPAddress::v4(bytes);
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof sin6);
    IPv6Bytes bytes;
    std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
    return IPAddress::v6(bytes);
  }
  return std::nullopt;
}

std::string formatIPv4(const IPv4Bytes& address) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
  return buf;
}

std::string formatIPv6(const IPv6Bytes& address) {
  if (const auto v4 = asIPv4(IPAddress::v6(address)))
    return "::ffff:" + formatIPv4(*v4);

  std::array<unsigned, 8> groups{};
  // Each group is two bytes, high one first: 0x20 and 0x01 make 0x2001.
  for (size_t i = 0; i < 8; ++i)
    groups[i] = address[2 * i] << 8 | address[2 * i + 1];

  // The longest run of zero groups, the first one on a tie; a single zero
  // group is never shortened.
  int bestStart = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0)
      ++j;
    // Strictly greater keeps the first of equal runs, and bestLen starting at 1 rules out a run of
    // one. For 2001:db8::1 the run is groups 2 to 6, so bestStart is 2 and bestLen 5.
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }

  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // One less than the run, since the loop's own step adds the last: from 2 with a run of 5, i
      // becomes 6 and then 7.
      i += bestLen - 1;
      continue;
    }
    // After "::" the colon is already there, and a second one would spoil the text.
    if (!out.empty() && out.back() != ':')
      out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

std::string formatIPAddress(const IPAddress& address) {
  if (const auto v4 = asIPv4(address))
    return formatIPv4(*v4);
  IPv6Bytes b{};
  std::copy_n(address.bytes.begin(), 16, b.begin());
  return formatIPv6(b);
}

}  // namespace netcheck
