#include "agent/server/public_ip.hpp"

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace netcheck {
namespace {

struct DecodeCase {
  const char* name;
  std::string_view body;
  const char* want;
};

void PrintTo(const DecodeCase& c, std::ostream* out) {
  *out << c.name;
}

class DecodePublicIP : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodePublicIP, TakesTheIPMemberOfTheFirstValue) {
  EXPECT_EQ(decodePublicIP(GetParam().body), GetParam().want) << GetParam().body;
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, DecodePublicIP,
    ::testing::Values(
        DecodeCase{"Plain", R"({"ip":"203.0.113.7"})", "203.0.113.7"},
        DecodeCase{"UpperCaseKey", R"({"IP":"203.0.113.7"})", "203.0.113.7"},
        DecodeCase{"MixedCaseKey", R"({"iP":"203.0.113.7"})", "203.0.113.7"},
        DecodeCase{"EscapedKey", R"({"\u0069p":"203.0.113.7"})", "203.0.113.7"},
        DecodeCase{"OtherMembersIgnored",
                   R"({"country":"CN","ip":"203.0.113.7","ipv6":"2001:db8::1","port":443})",
                   "203.0.113.7"},
        DecodeCase{"ExactKeyBeatsEarlierFolded", R"({"Ip":"198.51.100.1","ip":"203.0.113.7"})",
                   "203.0.113.7"},
        DecodeCase{"ExactKeyBeatsLaterFolded", R"({"ip":"203.0.113.7","IP":"198.51.100.1"})",
                   "203.0.113.7"},
        DecodeCase{"ExactNonStringStillWins", R"({"ip":7,"IP":"198.51.100.1"})", ""},
        DecodeCase{"LastDuplicateCounts", R"({"ip":"198.51.100.1","ip":"203.0.113.7"})",
                   "203.0.113.7"},
        DecodeCase{"TextAsReceived", R"({"ip":" not an address "})", " not an address "},
        DecodeCase{"EscapesDecoded", R"({"ip":"\u4e00\n"})", "\xe4\xb8\x80\n"},
        DecodeCase{"SurroundingSpace", " \r\n\t{ \"ip\" : \"203.0.113.7\" }\n", "203.0.113.7"},
        DecodeCase{"TrailingGarbage", R"({"ip":"203.0.113.7"} trailing {"ip":)", "203.0.113.7"},
        DecodeCase{"TrailingMarkup", "{\"ip\":\"203.0.113.7\"}\n<html>", "203.0.113.7"},
        DecodeCase{"SecondValueIgnored", R"({"ip":"203.0.113.7"}{"ip":"198.51.100.1"})",
                   "203.0.113.7"},
        DecodeCase{"NestedIPIgnored", R"({"data":{"ip":"203.0.113.7"},"list":[{"ip":"x"}]})", ""},
        DecodeCase{"NestedBeforeTopLevel", R"({"data":{"ip":"x","IP":"y"},"ip":"203.0.113.7"})",
                   "203.0.113.7"},
        DecodeCase{"Number", R"({"ip":203})", ""}, DecodeCase{"Null", R"({"ip":null})", ""},
        DecodeCase{"Bool", R"({"ip":true})", ""},
        DecodeCase{"Object", R"({"ip":{"v4":"203.0.113.7"}})", ""},
        DecodeCase{"Array", R"({"ip":["203.0.113.7"]})", ""},
        DecodeCase{"Missing", R"({"addr":"203.0.113.7"})", ""},
        DecodeCase{"LongerKey", R"({"ipv4":"203.0.113.7"})", ""},
        DecodeCase{"EmptyObject", "{}", ""}, DecodeCase{"TopLevelString", R"("203.0.113.7")", ""},
        DecodeCase{"TopLevelArray", R"([{"ip":"203.0.113.7"}])", ""},
        DecodeCase{"BareAddress", "203.0.113.7", ""},
        DecodeCase{"NotJSON", "<html>203.0.113.7</html>", ""},
        DecodeCase{"Truncated", R"({"ip":"203.0.113.7")", ""},
        DecodeCase{"BrokenAfterMember", R"({"ip":"203.0.113.7",})", ""},
        DecodeCase{"Empty", "", ""},
        DecodeCase{"EmbeddedNul", std::string_view("{\"ip\":\"1\0\"}", 11), ""}),
    test::CaseName());

TEST(DecodePublicIPDepth, DeepNestingNeitherCrashesNorCounts) {
  const std::string deep =
      "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"ip\":\"203.0.113.7\"}";
  EXPECT_EQ(decodePublicIP(deep), "203.0.113.7");
  EXPECT_EQ(decodePublicIP(std::string(100000, '{')), "");
}

}  // namespace
}  // namespace netcheck
