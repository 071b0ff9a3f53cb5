#include "common/carrier.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace netcheck {
namespace {

TEST(GetIPISP, LabelsMarkersRangesAndSubstrings) {
  const struct {
    std::string_view ipStr;
    std::string_view label;
  } cases[] = {
      // The marker table, whole texts only.
      {"112.0.0.139", "移动"},
      {"218.0.0.189", "电信"},
      {"221.0.0.130", "联通"},
      {"166.111.0.61", "教育网"},
      {"112.0.0.13", "未知"},
      {"112.0.0.1390", "未知"},
      {"1112.0.0.139", "未知"},
      {"112.0.0.139 ", "未知"},
      {"218.0.0.18", "未知"},
      {"::ffff:112.0.0.139", "未知"},
      // 198.18.0.0/15, IPv4 and IPv4-mapped.
      {"198.18.0.0", "移动"},
      {"198.18.0.1", "移动"},
      {"198.19.255.255", "移动"},
      {"198.17.255.255", "未知"},
      {"198.20.0.0", "未知"},
      {"198.20.0.1", "未知"},
      {"::ffff:198.18.0.1", "移动"},
      {"::ffff:198.20.0.1", "未知"},
      {"::198.18.0.1", "未知"},  // IPv4-compatible is IPv6
      {"198.018.0.1", "未知"},   // leading zero: not an address
      // "c612" / "c613" anywhere, lower case only.
      {"2409:c612::1", "移动"},
      {"2409:c613::1", "移动"},
      {"2409:C612::1", "未知"},
      {"2409:c614::1", "未知"},
      {"2001:db8::c612:1", "移动"},
      {"xc612y", "移动"},
      // Anything else.
      {"2001:db8::1", "未知"},
      {"abc", "未知"},
      {"", "未知"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getIPISP(c.ipStr), c.label) << c.ipStr;
    // A parsed answer gets the label of its text.
    if (const auto parsed = parseIPAddress(c.ipStr)) {
      EXPECT_EQ(answerLineLabel(*parsed, c.ipStr), c.label) << c.ipStr;
    }
  }
}

}  // namespace
}  // namespace netcheck
