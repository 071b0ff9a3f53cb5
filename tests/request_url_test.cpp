#include <gtest/gtest.h>

#include "agent/server/collector.hpp"

namespace netcheck {
namespace {

TEST(RequestURL, DropsEveryTrailingSlashOfTheBase) {
  struct Case {
    const char* base;
    const char* want;
  };
  for (const Case& c : {
           Case{"https://collector.example.org/", "https://collector.example.org/api/ip"},
           Case{"https://collector.example.org", "https://collector.example.org/api/ip"},
           Case{"https://collector.example.org///", "https://collector.example.org/api/ip"},
           Case{"https://collector.example.org:8443//",
                "https://collector.example.org:8443/api/ip"},
           Case{"https://collector.example.org/base/", "https://collector.example.org/base/api/ip"},
       }) {
    EXPECT_EQ(requestURL(c.base, "/api/ip"), c.want) << c.base;
  }
}

}  // namespace
}  // namespace netcheck
