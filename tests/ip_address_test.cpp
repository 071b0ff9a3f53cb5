#include "common/ip_address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <string_view>

namespace netcheck {
namespace {

using namespace std::string_view_literals;

IPAddress parsed(std::string_view text) {
  const auto address = parseIPAddress(text);
  EXPECT_TRUE(address.has_value()) << text;
  return address.value_or(IPAddress{});
}

IPv6Bytes v6Bytes(std::string_view text) {
  const IPAddress address = parsed(text);
  EXPECT_EQ(address.size, 16u) << text;
  return address.bytes;
}

TEST(ParseIPAddress, AcceptsBareLiteralsOnly) {
  const struct {
    std::string_view text;
    std::size_t size;  // 0: refused
  } cases[] = {
      {"192.0.2.1", 4},
      {"0.0.0.0", 4},
      {"10.0.0.1", 4},
      {"1.20.100.0", 4},
      {"255.255.255.255", 4},
      {"::1", 16},
      {"2001:DB8::1", 16},
      {"::ffff:192.0.2.1", 16},
      {"", 0},
      {"abc", 0},
      {"256.0.0.1", 0},
      {"1.2.3", 0},
      {"01.2.3.4", 0},
      {"010.0.0.1", 0},
      {"198.018.0.1", 0},
      {"1.2.3.00", 0},
      {"0001.2.3.4", 0},
      {"1.2.3.4.5", 0},
      {"1.2.3.", 0},
      {".1.2.3", 0},
      {"1..2.3", 0},
      {"1.2.3.256", 0},
      {"1.2.3.1000", 0},
      {"+1.2.3.4", 0},
      {"1.2.3.0x1", 0},
      {"0x7f.0.0.1", 0},
      {"127.1", 0},
      {"2130706433", 0},
      {"1.2.3.4/24", 0},
      {"\xd9\xa1.2.3.4", 0},  // Arabic-Indic digit one
      {"::ffff:010.0.0.1", 0},
      {"::ffff:1.2.3", 0},
      {"::1.2.3.4.5", 0},
      {" 1.2.3.4", 0},
      {"1.2.3.4 ", 0},
      {"1.2.3.4:53", 0},
      {"[::1]", 0},
      {"[::1]:53", 0},
      {"fe80::1%eth0", 0},
      {"1::2::3", 0},
      {"12345::1", 0},
      {"1.2.3.4\0garbage"sv, 0},
  };
  for (const auto& c : cases) {
    const auto address = parseIPAddress(c.text);
    EXPECT_EQ(address ? address->size : 0, c.size) << c.text;
  }
}

TEST(ParseIPAddress, KeepsBytesInNetworkOrder) {
  const IPAddress v4 = parsed("192.0.2.1");
  EXPECT_EQ(v4.bytes[0], 192);
  EXPECT_EQ(v4.bytes[3], 1);
  const IPv6Bytes v6 = v6Bytes("2001:db8::ab");
  EXPECT_EQ(v6[0], 0x20);
  EXPECT_EQ(v6[1], 0x01);
  EXPECT_EQ(v6[15], 0xab);
}

TEST(AsIPv4, FindsPlainAndMappedAddressesOnly) {
  const struct {
    std::string_view text;
    std::optional<IPv4Bytes> expected;
  } cases[] = {
      {"192.0.2.1", IPv4Bytes{192, 0, 2, 1}},
      {"::ffff:198.18.0.1", IPv4Bytes{198, 18, 0, 1}},
      {"::ffff:c612:1", IPv4Bytes{198, 18, 0, 1}},
      {"::198.18.0.1", std::nullopt},  // IPv4-compatible, not mapped
      {"::fffe:c612:1", std::nullopt},
      {"1::ffff:c612:1", std::nullopt},
      {"2001:db8::1", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(asIPv4(parsed(c.text)), c.expected) << c.text;
}

TEST(FormatIPv6, WritesRfc5952Text) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"fe80:0:0:0:abcd:0:0:0", "fe80::abcd:0:0:0"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"0:0:0:0:0:0:1:0", "::1:0"},          // not ::0.1.0.0
      {"0:0:0:0:0:0:102:304", "::102:304"},  // IPv4-compatible stays hex
      {"1:0:0:0:0:0:0:0", "1::"},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
      {"0:1:2:3:4:5:6:7", "0:1:2:3:4:5:6:7"},
      {"ABCD:EF01:2345:6789:ABCD:EF01:2345:6789", "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
      {"2409:C612:00a0::0001", "2409:c612:a0::1"},
      {"::ffff:c000:201", "::ffff:192.0.2.1"},
      {"::ffff:0:0", "::ffff:0.0.0.0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatIPv6(v6Bytes(c.in)), c.out) << c.in;
}

TEST(FormatIPAddress, UsesDottedDecimalForIPv4AndMapped) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::ffff:218.0.0.189", "218.0.0.189"},
      {"::218.0.0.189", "::da00:bd"},
      {"2001:db8::1", "2001:db8::1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatIPAddress(parsed(c.in)), c.out) << c.in;
}

// A socket address of `family` holding `text` (parsed with inet_pton, so the
// test does not lean on the code under test), in storage large enough for any.
sockaddr_storage socketAddress(int family, const char* text) {
  sockaddr_storage storage;
  std::memset(&storage, 0xa5, sizeof storage);  // no field happens to be zero
  storage.ss_family = static_cast<sa_family_t>(family);
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    EXPECT_EQ(inet_pton(AF_INET, text, &sin->sin_addr), 1) << text;
  } else if (family == AF_INET6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
    EXPECT_EQ(inet_pton(AF_INET6, text, &sin6->sin6_addr), 1) << text;
  }
  return storage;
}

TEST(AddressFromSockaddr, TakesInternetFamiliesOnly) {
  const struct {
    int family;
    const char* text;
    std::optional<std::string> expected;  // formatted; nullopt: refused
  } cases[] = {
    {AF_INET, "192.0.2.1", "192.0.2.1"},
    {AF_INET, "0.0.0.0", "0.0.0.0"},
    {AF_INET6, "2001:db8::1", "2001:db8::1"},
    {AF_INET6, "::ffff:10.0.0.5", "10.0.0.5"},
    {AF_INET6, "fe80::1", "fe80::1"},
    {AF_UNIX, "", std::nullopt},
    {AF_UNSPEC, "", std::nullopt},
#if defined(AF_PACKET)
    {AF_PACKET, "", std::nullopt},  // a link-layer entry of the interface list
#endif
#if defined(AF_LINK)
    {AF_LINK, "", std::nullopt},
#endif
  };
  for (const auto& c : cases) {
    const sockaddr_storage storage = socketAddress(c.family, c.text);
    const auto address = addressFromSockaddr(reinterpret_cast<const sockaddr*>(&storage));
    EXPECT_EQ(address ? std::optional(formatIPAddress(*address)) : std::nullopt, c.expected)
        << c.family << " " << c.text;
    if (address) {
      EXPECT_EQ(address->size, c.family == AF_INET ? 4u : 16u) << c.text;
    }
  }
  EXPECT_EQ(addressFromSockaddr(nullptr), std::nullopt);
}

}  // namespace
}  // namespace netcheck
