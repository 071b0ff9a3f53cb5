#include "agent/system/memory_bound.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace netcheck {
namespace {

TEST(DataBytesFromStatusTest, ReadsVmDataInBytes) {
  const struct {
    std::string_view status;
    std::optional<std::size_t> expected;
  } cases[] = {
      {"Name:\tnetcheck\nVmPeak:\t  20000 kB\nVmData:\t    2824 kB\nVmStk:\t 132 kB\n",
       std::size_t{2824} << 10},
      {"Name:\tx\nVmData:\t0 kB\n", std::size_t{0}},
      // Missing, without a number or a unit, or at the start with no field before.
      {"Name:\tx\nVmStk:\t 132 kB\n", std::nullopt},
      {"Name:\tx\nVmData:\t kB\n", std::nullopt},
      {"Name:\tx\nVmData:\t 12\n", std::nullopt},
      {"VmData:\t 12 kB\n", std::nullopt},
      {"Name:\tx\nVmData:\t 99999999999999999999999 kB\n", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dataBytesFromStatus(c.status), c.expected) << c.status;
}

}  // namespace
}  // namespace netcheck
