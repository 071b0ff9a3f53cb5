#include <gtest/gtest.h>

#include <set>
#include <string>

#include "agent/inventory/interfaces.hpp"

namespace netcheck {
namespace {

// The machine's own interfaces, as the system lists them: these need a
// machine with a network, so they run with the integration tests.

TEST(ListSystemInterfaces, EachNameOnceWithLoopback) {
  const auto interfaces = listSystemInterfaces();
  std::set<std::string> seen;
  bool loopbackFound = false;
  for (const auto& i : interfaces) {
    EXPECT_TRUE(seen.insert(i.name).second) << "listed twice: " << i.name;
    for (const auto& address : i.addresses) {
      if (i.loopback && address && formatIPAddress(*address) == "127.0.0.1")
        loopbackFound = true;
    }
  }
  EXPECT_TRUE(loopbackFound) << "no loopback interface carrying 127.0.0.1";
}

TEST(GetInterfacesInfo, ShapeOfResult) {
  const auto info = getInterfacesInfo();
  ASSERT_FALSE(info.details.empty())
      << "this machine lists no up, non-loopback interface with an IPv4 address: nothing to check";
  for (const auto& d : info.details) {
    EXPECT_FALSE(d.IPs.empty()) << d.Name;
    for (const auto& ip : d.IPs) {
      const auto address = parseIPAddress(ip);
      ASSERT_TRUE(address && address->size == 4) << ip;
      EXPECT_NE(address->bytes[0], 127) << ip;
    }
    EXPECT_TRUE(d.DNS.sharedWith(info.details.front().DNS)) << d.Name;
  }
  if (info.outbound) {
    const auto address = parseIPAddress(info.outbound->address);
    EXPECT_TRUE(address && address->size == 4) << info.outbound->address;
  }
}

}  // namespace
}  // namespace netcheck
