/*
 * Tests checkRecord, which takes an upload's body and content type and returns either the decoded
 * record or a refusal with a one-line reason. A body is accepted only in the exact byte form that
 * encodeClientData writes, so the tests start from an encoded sample and alter one detail at a
 * time. The remaining tests tie the body cap to the client's own limits and pin the bytes of the
 * public address answer.
 */
#include "collector/intake/record_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "collector/base/limits.hpp"
#include "collector/intake/public_address.hpp"
#include "common/client_data.hpp"
#include "tests/support/test_support.hpp"

namespace netcheck::collector {
namespace {

using namespace std::string_view_literals;

ClientData sampleRecord() {
  ClientData record;
  record.School = "北京市第一中学";
  record.LocalIP = "192.168.1.20";
  record.PublicIP = "203.0.113.7";
  record.ConfiguredDNS = "192.168.1.1, 114.114.114.114";
  record.InterfacesInfo = "en0|192.168.1.20|192.168.1.1,114.114.114.114";
  record.Routes = "Routing tables\n\nInternet:\ndefault 192.168.1.1 UGScg en0\n";
  record.OutboundIF = "en0 (192.168.1.20)";
  record.C4Result = "221.0.0.130 (联通) <&>";
  return record;
}

// Must stay above kRefusals, which is built from it at start-up: globals in one file are
// initialised in the order they are defined.
const std::string kSample = encodeClientData(sampleRecord());
const std::string kEmpty = encodeClientData(ClientData{});

// `kSample` with its first `from` replaced by `to`.
std::string sampleWith(std::string_view from, std::string_view to) {
  std::string body = kSample;
  const auto at = body.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return body.replace(at, from.size(), to);
}

TEST(CheckRecord, TakesWhatTheProgramSends) {
  const RecordCheck sample = checkRecord(kSample, "application/json");
  ASSERT_EQ(sample.refusal, Refusal::none) << sample.reason;
  EXPECT_EQ(sample.record.School, "北京市第一中学");
  EXPECT_EQ(sample.record.C4Result, "221.0.0.130 (联通) <&>");
  // Encoding the result again must give the input byte for byte, which covers the fields not
  // compared one by one.
  EXPECT_EQ(encodeClientData(sample.record), kSample);

  // Media types ignore case and may carry parameters; both must be accepted.
  const RecordCheck empty = checkRecord(kEmpty, "Application/JSON; charset=utf-8");
  ASSERT_EQ(empty.refusal, Refusal::none) << empty.reason;
  EXPECT_EQ(encodeClientData(empty.record), kEmpty);

  // Every escape the encoder writes, and \ufffd for bytes outside UTF-8.
  ClientData awkward;
  awkward.School = "\x01\"\\\b\f\n\r\t\xe2\x80\xa8\xff";
  awkward.Routes = "\xef\xbf\xbd \\ufffd";  // a real U+FFFD, and its escape as text
  const std::string body = encodeClientData(awkward);
  const RecordCheck escaped = checkRecord(body, "application/json");
  ASSERT_EQ(escaped.refusal, Refusal::none) << escaped.reason;
  EXPECT_EQ(escaped.record.School, "\x01\"\\\b\f\n\r\t\xe2\x80\xa8\xef\xbf\xbd");
  // Routes holds a backslash followed by "ufffd" as plain text. It must come back unchanged and
  // not be mistaken for an escape.
  EXPECT_EQ(escaped.record.Routes, awkward.Routes);

  // A U+FFFD decodes the same from the escape and from raw bytes: either is
  // the byte form.
  const std::string replaced = sampleWith("北京", "\\ufffd\xef\xbf\xbd");
  EXPECT_EQ(checkRecord(replaced, "application/json").refusal, Refusal::none);
}

struct RefusalCase {
  const char* name;
  std::string body;
  std::string_view contentType;
  Refusal refusal;
  std::string_view reason;  // a part of the reason
};

class CheckRecordRefuses : public testing::TestWithParam<RefusalCase> {};

TEST_P(CheckRecordRefuses, WithStatusAndOneLineReason) {
  // Compares a fragment of the reason, so its wording can change around the part that names the
  // fault.
  const RefusalCase& c = GetParam();
  const RecordCheck check = checkRecord(c.body, c.contentType);
  EXPECT_EQ(check.refusal, c.refusal);
  EXPECT_NE(check.reason.find(c.reason), std::string::npos) << check.reason;
  EXPECT_EQ(check.reason.find('\n'), std::string::npos);
}

// Each case should fail for one reason. OverTheCap is no JSON either, so tooLarge shows that size
// is checked before parsing. TrailingLineFeed is valid JSON and fails only on the byte form.
// NulByte needs the sv suffix: as a plain C string, "\0" has length 0 and would just delete the
// two characters.
const RefusalCase kRefusals[] = {
    {"TextPlain", kSample, "text/plain", Refusal::wrongType, "application/json"},
    {"NoContentType", kSample, "", Refusal::wrongType, "application/json"},
    {"JSONPrefixOnly", kSample, "application/jsonx", Refusal::wrongType, "application/json"},
    {"OverTheCap", std::string(kMaxRecordBody + 1, ' '), "application/json", Refusal::tooLarge,
     "larger"},
    {"NotJSON", "{\"school\":", "application/json", Refusal::badRecord, "not JSON"},
    {"EmptyBody", "", "application/json", Refusal::badRecord, "not JSON"},
    {"TrailingLineFeed", kSample + "\n", "application/json", Refusal::badRecord, "byte form"},
    {"TrailingValue", kSample + "{}", "application/json", Refusal::badRecord, "not JSON"},
    {"Array", "[" + kSample + "]", "application/json", Refusal::badRecord, "not a JSON object"},
    {"BareString", "\"school\"", "application/json", Refusal::badRecord, "not a JSON object"},
    {"ExtraMember", sampleWith("}", ",\"extra\":\"\"}"), "application/json", Refusal::badRecord,
     "member it does not define"},
    {"MissingMember", sampleWith(",\"c4_result\":\"221.0.0.130 (联通) \\u003c\\u0026\\u003e\"", ""),
     "application/json", Refusal::badRecord, "\"c4_result\" is missing"},
    {"DuplicateMember", sampleWith("}", ",\"school\":\"x\"}"), "application/json",
     Refusal::badRecord, "\"school\" appears more than once"},
    {"NumberMember", sampleWith("\"192.168.1.20\"", "1"), "application/json", Refusal::badRecord,
     "\"local_ip\" is not a string"},
    {"NullMember", sampleWith("\"203.0.113.7\"", "null"), "application/json", Refusal::badRecord,
     "\"public_ip\" is not a string"},
    {"ObjectMember", sampleWith("\"en0 (192.168.1.20)\"", "{}"), "application/json",
     Refusal::badRecord, "\"outbound_if\" is not a string"},
    {"ArrayMember", sampleWith("\"192.168.1.1, 114.114.114.114\"", "[]"), "application/json",
     Refusal::badRecord, "\"configured_dns\" is not a string"},
    {"InvalidUTF8", sampleWith("北京", "\xe5\x8c"), "application/json", Refusal::badRecord,
     "UTF-8"},
    {"EscapedSurrogateAlone", sampleWith("北京", "\\ud800"), "application/json", Refusal::badRecord,
     "not JSON"},
    {"NulByte", sampleWith("北京", "\0"sv), "application/json", Refusal::badRecord, "NUL"},
    {"RawLessThan", sampleWith("\\u003c", "<"), "application/json", Refusal::badRecord,
     "byte form"},
    {"MembersReordered",
     "{\"local_ip\":\"\",\"school\":\"\",\"public_ip\":\"\",\"configured_dns\":\"\","
     "\"interfaces_info\":\"\",\"routes\":\"\",\"outbound_if\":\"\",\"c4_result\":\"\"}",
     "application/json", Refusal::badRecord, "byte form"},
    {"WhiteSpace", sampleWith(",", ", "), "application/json", Refusal::badRecord, "byte form"},
    {"NeedlessEscape", sampleWith("192.168.1.20", "\\u0031\\u0039\\u0032.168.1.20"),
     "application/json", Refusal::badRecord, "byte form"},
};

INSTANTIATE_TEST_SUITE_P(Cases, CheckRecordRefuses, testing::ValuesIn(kRefusals), test::CaseName());

// The body cap follows the program's own limits: the longest school name
// and routing table it reads, every byte at its worst escape, with the
// inventory at its caps, make a body the server takes.
TEST(RecordBodyCap, TakesTheLargestRecordTheProgramSends) {
  ClientData record;
  // One input byte becomes six in the body, which is what makes the school name and the routes the
  // costly fields.
  record.School = std::string(kMaxInputLine, '\xff');     // each "\ufffd"
  record.Routes = std::string(kRoutesMaxOutput, '\x01');  // each "\u0001"
  std::string nameservers;
  // Interface entries join their servers with a bare comma, while ConfiguredDNS below uses a comma
  // and a space, as in sampleRecord.
  for (std::size_t i = 0; i < kMaxNameservers; ++i)
    nameservers += (i ? "," : "") + std::string("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff");
  // Builds entries of the form name|addresses|nameservers, separated by semicolons, with each list
  // filled to its cap. The name has 15 characters, the most Linux allows for an interface.
  for (std::size_t entry = 0; entry < kMaxInterfaceEntries; ++entry) {
    record.InterfacesInfo += entry ? ";" : "";
    record.InterfacesInfo += "enx0123456789ab|";
    for (std::size_t a = 0; a < kMaxInterfaceAddresses; ++a)
      record.InterfacesInfo += (a ? "," : "") + std::string("192.168.100.200");
    record.InterfacesInfo += "|" + nameservers;
  }
  for (std::size_t i = 0; i < kMaxNameservers; ++i)
    record.ConfiguredDNS += (i ? ", " : "") + std::string("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff");
  record.LocalIP = "192.168.100.200";
  record.PublicIP = "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff";
  record.OutboundIF = "enx0123456789ab (192.168.100.200)";
  record.C4Result = "221.0.0.130 (联通), 221.0.0.131 (联通), 221.0.0.132 (联通)";

  const std::string body = encodeClientData(record);
  // If a client limit is raised and kMaxRecordBody is not, this fails first and shows that the
  // size is the cause.
  EXPECT_LE(body.size(), kMaxRecordBody);
  const RecordCheck check = checkRecord(body, "application/json");
  EXPECT_EQ(check.refusal, Refusal::none) << check.reason;
}

TEST(PublicAddressAnswer, IsTheObjectTheProgramReads) {
  // The exact bytes matter: no spaces and no line feed at the end.
  EXPECT_EQ(publicAddressAnswer("203.0.113.7"), R"({"ip":"203.0.113.7"})");
  EXPECT_EQ(publicAddressAnswer("2001:db8::1"), R"({"ip":"2001:db8::1"})");
}

}  // namespace
}  // namespace netcheck::collector
