#include "agent/system/host_lookup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/test_support.hpp"

namespace netcheck {
namespace {

using std::chrono::milliseconds;

TEST(LookupHostWithin, UsesTheHostsFile) {
  const HostLookup result = lookupHostWithin("localhost", test::slack(test::Slack::kRun));
  ASSERT_FALSE(result.error.has_value()) << *result.error;
  ASSERT_FALSE(result.addresses.empty());
}

}  // namespace
}  // namespace netcheck
