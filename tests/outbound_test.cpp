#include "agent/inventory/outbound.hpp"

#include <gtest/gtest.h>

#include "common/ip_address.hpp"
#include "tests/support/test_support.hpp"

namespace netcheck {
namespace {

// Connecting the probe socket sends nothing, so this is safe on any machine;
// whether there is a route is not, so only the shape of the answer is checked.
TEST(GetOutboundIP, DottedIPv4OrEmptyAndSocketClosed) {
  const int before = test::openDescriptorCount();
  const std::string ip = getOutboundIP();
  if (!ip.empty()) {
    const auto address = parseIPAddress(ip);
    ASSERT_TRUE(address && address->size == 4) << ip;
    EXPECT_EQ(formatIPAddress(*address), ip);
    EXPECT_NE(ip, "0.0.0.0");
  }
  EXPECT_EQ(test::openDescriptorCount(), before);
}

}  // namespace
}  // namespace netcheck
