/*
 * Pins the text made from a probe's result: a list of addresses becomes one line with a carrier
 * label in parentheses after each, and a failure becomes a prefix plus the resolver's message. The
 * addresses come from literals through the real parser, in the order written.
 */
#include "common/answer_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace netcheck {
namespace {

// A literal that does not parse fails the test by name and is left out, so the remaining cases
// still run.
std::vector<IPAddress> addresses(std::initializer_list<const char*> texts) {
  std::vector<IPAddress> out;
  for (const char* text : texts) {
    const auto address = parseIPAddress(text);
    EXPECT_TRUE(address.has_value()) << text;
    if (address)
      out.push_back(*address);
  }
  return out;
}

// One IPv4 answer, mapped ones included, drops all IPv6 answers.
TEST(FormatProbeAnswers, ListsIPv4FirstOrOnlyIPv6) {
  const struct {
    const char* what;
    std::vector<IPAddress> answers;
    std::string expected;
  } cases[] = {
      {"no answers", {}, ""},
      {"resolver order kept", addresses({"218.0.0.189", "112.0.0.139", "192.0.2.1"}),
       "218.0.0.189 (电信), 112.0.0.139 (移动), 192.0.2.1 (未知)"},
      {"IPv6 dropped next to IPv4", addresses({"2409:c612::1", "221.0.0.130", "2001:db8::1"}),
       "221.0.0.130 (联通)"},
      {"mapped counts as IPv4", addresses({"2001:db8::1", "::ffff:166.111.0.61"}),
       "166.111.0.61 (教育网)"},
      {"only IPv6", addresses({"2409:c612::1", "2001:db8:0:0:1:0:0:1", "::1:0"}),
       "2409:c612::1 (移动), 2001:db8::1:0:0:1 (未知), ::1:0 (未知)"},
      {"fake range", addresses({"198.19.0.7"}), "198.19.0.7 (移动)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatProbeAnswers(c.answers), c.expected) << c.what;
}

TEST(FormatProbeFailure, PrefixesResolverText) {
  EXPECT_EQ(formatProbeFailure("Domain name not found"), "解析失败: Domain name not found");
}

}  // namespace
}  // namespace netcheck
