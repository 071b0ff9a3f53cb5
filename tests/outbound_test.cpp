#include "agent/inventory/outbound.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/ip_address.hpp"

namespace netcheck {
namespace {

// Connecting the probe socket sends nothing, so this is safe on any machine;
// whether there is a route is not, so only the shape of the answer is checked.
TEST(GetOutboundIP, DottedIPv4OrEmptyAndSocketClosed) {
#if defined(__linux__)
  const auto countFds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  const auto before = countFds();
#endif
  const std::string ip = getOutboundIP();
  if (!ip.empty()) {
    const auto address = parseIPAddress(ip);
    ASSERT_TRUE(address && address->size == 4) << ip;
    EXPECT_EQ(formatIPAddress(*address), ip);
    EXPECT_NE(ip, "0.0.0.0");
  }
#if defined(__linux__)
  EXPECT_EQ(countFds(), before);
#endif
}

}  // namespace
}  // namespace netcheck
