/*
 * Pins the exact bytes of the JSON written for a client's record, first for single strings and
 * then for whole records. The string cases run as one parameterised test over a table of input and
 * expected text, and a loop then decodes each control character with a JSON library as an
 * independent check. The record tests compare the whole text, so they also fix the member order
 * and the absence of spaces.
 */
#include "common/client_data.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tests/support/test_support.hpp"

namespace netcheck {
namespace {

using namespace std::string_view_literals;

struct EncodeCase {
  const char* name;
  // A view, not a C string, so that an input may hold a NUL byte; the sv suffix on such a literal
  // keeps its full length, where a plain one would end at the first NUL.
  std::string_view input;
  std::string_view expected;  // without the surrounding quotation marks
};

class EncodeJSONStringTest : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeJSONStringTest, WritesExpectedBytes) {
  const EncodeCase& c = GetParam();
  // Appended piece by piece: GCC 12 misreads `"\"" + std::string(...)` at -O2
  // as an overlapping memcpy (-Wrestrict).
  std::string quoted = "\"";
  quoted.append(c.expected).push_back('"');
  EXPECT_EQ(encodeJSONString(c.input), quoted);
}

const EncodeCase kEncodeCases[] = {
    {"Empty", "", ""},
    {"PlainASCII", "en0|192.168.1.20|8.8.8.8", "en0|192.168.1.20|8.8.8.8"},
    {"QuoteAndBackslash", R"(a"b\c)", R"(a\"b\\c)"},
    {"ShortEscapes", "\b\f\n\r\t", R"(\b\f\n\r\t)"},
    {"NulAndOtherControls", "\x00\x01\x0b\x0e\x1a\x1f"sv,
     R"(\u0000\u0001\u000b\u000e\u001a\u001f)"},
    {"SpaceAndTildeRaw", " ~", " ~"},
    {"DeleteRaw",
     "a\x7f"
     "b",
     "a\x7f"
     "b"},
    {"HTMLSpecials", "<b>&amp;", R"(\u003cb\u003e\u0026amp;)"},
    {"LineAndParagraphSeparators",
     "a\xe2\x80\xa8"
     "b\xe2\x80\xa9",
     R"(a\u2028b\u2029)"},
    {"NeighboursOfSeparatorsRaw", "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
    {"ChineseRaw", "未知学校 一中", "未知学校 一中"},
    {"FourByteEmojiRaw", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    {"BoundaryScalarsRaw",  // U+0080 U+07FF U+0800 U+D7FF U+E000 U+FFFF U+10000 U+10FFFF
     "\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf"
     "\xbf",
     "\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf"
     "\xbf"},
    {"StrayContinuation", "a\x80z", R"(a\ufffdz)"},
    {"StrayContinuationRun", "\xbf\xbf", R"(\ufffd\ufffd)"},
    {"LeadAtEnd", "a\xc3", R"(a\ufffd)"},
    {"LeadBeforeASCII", "\xc3z", R"(\ufffdz)"},
    {"TruncatedThreeByte", "\xe4\xb8z", R"(\ufffd\ufffdz)"},
    {"TruncatedFourByteAtEnd", "\xf0\x9f\x98", R"(\ufffd\ufffd\ufffd)"},
    {"InvalidThenChinese", "\xe4中", R"(\ufffd中)"},
    {"OverlongTwoByte", "\xc0\xaf\xc1\xbf", R"(\ufffd\ufffd\ufffd\ufffd)"},
    {"OverlongThreeByte", "\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},
    {"OverlongFourByte", "\xf0\x8f\xbf\xbf", R"(\ufffd\ufffd\ufffd\ufffd)"},
    {"HighSurrogate", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
    {"LowSurrogate", "\xed\xbf\xbf", R"(\ufffd\ufffd\ufffd)"},
    {"PastMaximum", "\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
    {"LeadF5", "\xf5\x80\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
    {"BytesFEAndFF", "\xfe\xff", R"(\ufffd\ufffd)"},
    {"InvalidByteThenSeparator", "\xff\xe2\x80\xa8", R"(\ufffd\u2028)"},
};

INSTANTIATE_TEST_SUITE_P(Cases, EncodeJSONStringTest, testing::ValuesIn(kEncodeCases),
                         test::CaseName());

// Every byte below 0x20 comes out escaped, and a JSON decoder gives it back.
TEST(EncodeJSONString, EveryControlByteEscapedAndDecodable) {
  for (int byte = 0; byte < 0x20; ++byte) {
    const std::string input(1, static_cast<char>(byte));
    const std::string encoded = encodeJSONString(input);
    // Index 0 is the opening quotation mark, so the escape starts at 1.
    EXPECT_EQ(encoded[1], '\\') << "byte " << byte;
    // With exceptions off, bad JSON comes back as a discarded value, which is_string() turns down
    // before get could throw.
    const auto decoded = nlohmann::json::parse(encoded, nullptr, false);
    ASSERT_TRUE(decoded.is_string()) << "byte " << byte << ": " << encoded;
    EXPECT_EQ(decoded.get<std::string>(), input) << "byte " << byte;
  }
}

// Empty fields are still written: each of the eight members appears with an empty string.
TEST(EncodeClientData, EmptyRecord) {
  EXPECT_EQ(encodeClientData(ClientData{}),
            R"({"school":"","local_ip":"","public_ip":"","configured_dns":"",)"
            R"("interfaces_info":"","routes":"","outbound_if":"","c4_result":""})");
}

TEST(EncodeClientData, FilledRecordKeepsMemberOrderAndEscapesEachValue) {
  const ClientData data{
      .School = "<b>一中</b>",
      .LocalIP = "192.168.1.20",
      .PublicIP = "203.0.113.7",
      .ConfiguredDNS = "192.168.1.1, 8.8.8.8",
      .InterfacesInfo = "en0|192.168.1.20|192.168.1.1,8.8.8.8",
      .Routes = "Routing tables\n\nInternet:\n",
      .OutboundIF = "en0 (192.168.1.20)",
      .C4Result = "218.0.0.189 (电信)",
  };
  // The js delimiter is needed because the last value ends in )" and would close a plain raw
  // string early. The slash in </b> stays raw while < and > are escaped.
  EXPECT_EQ(encodeClientData(data),
            R"js({"school":"\u003cb\u003e一中\u003c/b\u003e","local_ip":"192.168.1.20",)js"
            R"js("public_ip":"203.0.113.7","configured_dns":"192.168.1.1, 8.8.8.8",)js"
            R"js("interfaces_info":"en0|192.168.1.20|192.168.1.1,8.8.8.8",)js"
            R"js("routes":"Routing tables\n\nInternet:\n","outbound_if":"en0 (192.168.1.20)",)js"
            R"js("c4_result":"218.0.0.189 (电信)"})js");
}

}  // namespace
}  // namespace netcheck
