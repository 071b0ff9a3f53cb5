#include "common/record_lines.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/answer_text.hpp"
#include "tests/support/test_support.hpp"

namespace netcheck {
namespace {

TEST(DnsLine, ReadsTheAnswersLabels) {
  const DnsLine failed{DnsOutcome::failed, std::nullopt};
  const DnsLine unknown{DnsOutcome::unknown, std::nullopt};
  const DnsLine mixed{DnsOutcome::mixed, std::nullopt};
  const auto line = [](Line l) { return DnsLine{DnsOutcome::line, l}; };
  const struct {
    const char* result;
    DnsLine expected;
  } cases[] = {
      {"112.0.0.139 (移动)", line(Line::mobile)},
      {"221.0.0.130 (联通)", line(Line::unicom)},
      {"198.18.0.7 (移动), 112.0.0.139 (移动)", line(Line::mobile)},
      {"2409:c612::1 (移动), 2409:c613::5 (移动)", line(Line::mobile)},
      {"166.111.0.61 (教育网), 218.0.0.189 (电信)", mixed},
      {"112.0.0.139 (移动), 192.0.2.1 (未知)", mixed},  // a line and 未知 do not agree
      {"192.0.2.1 (未知)", unknown},
      // Only IPv6 answers, none of them a line's.
      {"2001:db8::1 (未知), ::1:0 (未知)", unknown},
      {"解析失败: Domain name not found", failed},
      {"", failed},  // no answers
      // Not the program's form: nothing to read a line from.
      {"112.0.0.139", failed},
      {"112.0.0.139 (Mobile)", failed},
      {"112.0.0.139 (移动),112.0.0.139 (移动)", failed},
      {"112.0.0.139 (移动), ", failed},
      {"112.0.0.139  (移动)", failed},
      {"not-an-address (移动)", failed},
      {"112.0.0.139 (移动) ", failed},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dnsLine(c.result), c.expected) << c.result;
}

TEST(DnsLine, ReadsWhatTheFormatterWrites) {
  std::vector<IPAddress> answers;
  for (const char* text : {"221.0.0.130", "2409:c612::1", "221.0.0.130"})
    answers.push_back(*parseIPAddress(text));
  EXPECT_EQ(dnsLine(formatProbeAnswers(answers)), (DnsLine{DnsOutcome::line, Line::unicom}));
  EXPECT_EQ(dnsLine(formatProbeFailure("timeout")).outcome, DnsOutcome::failed);
}

IPAddress address(const char* text) {
  const auto parsed = parseIPAddress(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(IPAddress{});
}

// The lists of every labelling case: an ACL as cidr_to_acl.py writes it, a
// plain list, a mobile range that telecom's list also holds, IPv6.
const std::vector<ExitListText> kLists{
    {Line::telecom, "telecom.conf",
     "// Resolvers on the 电信 line: 4 range(s).\n"
     "acl \"netcheck-telecom\" {\n"
     "  36.0.0.0/8;\n"
     "  2400:da00::/32;\n"
     "  58.0.0.0/8;\n"
     "  111.1.0.0/16;\n"
     "};\n"},
    {Line::mobile, "mobile.txt",
     "# mobile exits\n36.1.0.0/16  # inside telecom's 36/8\n111.0.0.0/10\n"
     "2409:8000::/20\n\n"},
    {Line::education, "education.txt", "166.111.0.0/16\n"},
};

TEST(ExitLines, LabelsEachExitFirstListInViewOrder) {
  ExitLines lines;
  const auto result = lines.parse(kLists);
  ASSERT_TRUE(result.errors.empty()) << result.errors.front();
  const struct {
    const char* exit;
    std::optional<Line> line;
  } cases[] = {
      {"36.2.3.4", Line::telecom},
      // Inside both: mobile's view comes first, whichever file was read first.
      {"36.1.2.3", Line::mobile},
      {"58.255.255.255", Line::telecom},
      {"111.63.255.255", Line::mobile},
      // Not the longest prefix: telecom's /16 inside mobile's /10 is mobile's.
      {"111.1.2.3", Line::mobile},
      {"111.64.0.0", std::nullopt},
      {"166.111.4.100", Line::education},
      {"2409:8a00::1", Line::mobile},
      {"2400:da00:1::9", Line::telecom},
      {"2400:da01::9", std::nullopt},
      // A dual-stack socket's view of an IPv4 caller.
      {"::ffff:36.1.2.3", Line::mobile},
      {"::ffff:58.0.0.1", Line::telecom},
      {"1.1.1.1", std::nullopt},
      // Private, shared, loopback, link-local, documentation: never a line.
      {"10.1.2.3", std::nullopt},
      {"172.16.0.1", std::nullopt},
      {"192.168.1.20", std::nullopt},
      {"100.64.0.1", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"169.254.1.1", std::nullopt},
      {"203.0.113.7", std::nullopt},
      {"::1", std::nullopt},
      {"fe80::1", std::nullopt},
      {"fd00::1", std::nullopt},
      {"2001:db8::1", std::nullopt},
      {"::ffff:10.0.0.1", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lines.exitLine(address(c.exit)), c.line) << c.exit;
}

TEST(ExitLines, PrivateRangesInAListStayUnknownAndAreWarned) {
  ExitLines lines;
  const auto result = lines.parse({{Line::unicom, "unicom.txt", "10.0.0.0/8\n0.0.0.0/0\n"}});
  ASSERT_TRUE(result.errors.empty());
  EXPECT_EQ(lines.exitLine(address("10.1.1.1")), std::nullopt);
  EXPECT_EQ(lines.exitLine(address("8.8.8.8")), Line::unicom);
  // 10/8 is never matched; 0/0 holds public addresses too, so it is no such range.
  ASSERT_EQ(result.warnings.size(), 2u);
  EXPECT_TRUE(result.warnings[0].starts_with("unicom.txt:1: 10.0.0.0/8 is private"))
      << result.warnings[0];
  EXPECT_TRUE(result.warnings[1].starts_with("unicom.txt:1: 10.0.0.0/8 overlaps 0.0.0.0/0"))
      << result.warnings[1];
}

TEST(ExitLines, WarnsEachOverlapWithBothPlaces) {
  ExitLines lines;
  const auto result = lines.parse(kLists);
  const std::vector<std::string> expected{
      "mobile.txt:2: 36.1.0.0/16 overlaps 36.0.0.0/8 of telecom.conf:3; the 移动 list, first in "
      "view order, takes it",
      "telecom.conf:6: 111.1.0.0/16 overlaps 111.0.0.0/10 of mobile.txt:3; the 移动 list, first "
      "in view order, takes it",
  };
  EXPECT_EQ(result.warnings, expected);
  // Nesting that skips a range: the third is inside the first, not the second.
  const auto nested = lines.parse({{Line::unicom, "u",
                                    "42.0.0.0/8\n42.0.0.0/16\n42.1.0.0/16\n"
                                    "42.1.0.0/16\n2408::/16\n2408:1::/32\n"}});
  const std::vector<std::string> nestedWarnings{
      "u:2: 42.0.0.0/16 overlaps 42.0.0.0/8 of u:1",
      "u:3: 42.1.0.0/16 overlaps 42.0.0.0/8 of u:1",
      "u:4: 42.1.0.0/16 overlaps 42.0.0.0/8 of u:1",
      "u:6: 2408:1::/32 overlaps 2408::/16 of u:5",
  };
  EXPECT_EQ(nested.warnings, nestedWarnings);
}

TEST(ExitLines, RefusesAListThatDoesNotParseAndKeepsTheOldOne) {
  ExitLines lines;
  ASSERT_TRUE(lines.parse(kLists).errors.empty());
  const struct {
    const char* text;
    std::string error;
  } cases[] = {
      {"36.0.0.0/8\n36.1.2.0/16\n", "bad:2: '36.1.2.0/16' has host bits set"},
      {"2409:8000::1/20\n", "bad:1: '2409:8000::1/20' has host bits set"},
      {"36.0.0.0/33\n", "bad:1: '36.0.0.0/33' has no valid prefix length"},
      {"36.0.0.0/08\n", "bad:1: '36.0.0.0/08' has no valid prefix length"},
      {"36.0.0.0/\n", "bad:1: '36.0.0.0/' has no valid prefix length"},
      {"2409::/129\n", "bad:1: '2409::/129' has no valid prefix length"},
      {"any;\n", "bad:1: 'any' is not an address range"},
      {"!36.0.0.0/8;\n", "bad:1: '!36.0.0.0/8' is not an address range"},
      {"36.0.0.0/8 58.0.0.0/8\n", "bad:1: '36.0.0.0/8 58.0.0.0/8' is not an address range"},
      {"acl \"netcheck-mobile\" {\n  36.0.0.0/8;\n};\n", "bad:1: not the ACL \"netcheck-unicom\""},
  };
  for (const auto& c : cases) {
    const auto result = lines.parse({{Line::unicom, "bad", c.text}});
    EXPECT_EQ(result.errors, std::vector<std::string>{c.error}) << c.text;
    EXPECT_EQ(lines.exitLine(address("36.1.2.3")), Line::mobile) << c.text;
  }
}

TEST(ExitLines, AcceptsMappedAndBareAddresses) {
  ExitLines lines;
  const auto result =
      lines.parse({{Line::unicom, "u", "::ffff:42.0.0.0/104\n43.0.0.1\n2408:8000::5\n"}});
  ASSERT_TRUE(result.errors.empty()) << result.errors.front();
  EXPECT_EQ(lines.exitLine(address("42.9.9.9")), Line::unicom);
  EXPECT_EQ(lines.exitLine(address("43.0.0.1")), Line::unicom);
  EXPECT_EQ(lines.exitLine(address("43.0.0.2")), std::nullopt);
  EXPECT_EQ(lines.exitLine(address("2408:8000::5")), Line::unicom);
  EXPECT_EQ(lines.exitLine(address("2408:8000::6")), std::nullopt);
}

TEST(ExitLines, ReadsAnAclHoweverItIsLaidOut) {
  const char* texts[] = {
      "acl \"netcheck-unicom\" { 42.0.0.0/8; 2408::/16; };\n",
      "acl \"netcheck-unicom\"\n{\n  42.0.0.0/8; 2408::/16;  // both\n}\n;\n",
      "acl \"netcheck-unicom\" {\n42.0.0.0/8\n2408::/16\n};\n",
  };
  for (const char* text : texts) {
    ExitLines lines;
    const auto result = lines.parse({{Line::unicom, "u", text}});
    EXPECT_TRUE(result.errors.empty()) << text;
    EXPECT_EQ(lines.exitLine(address("42.1.1.1")), Line::unicom) << text;
    EXPECT_EQ(lines.exitLine(address("2408:1::1")), Line::unicom) << text;
  }
}

TEST(ExitLines, LoadsFilesAndNamesOneItCannotRead) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "acl");
  ASSERT_TRUE(test::writeFile(dir / "acl" / "mobile.conf",
                              "acl \"netcheck-mobile\" {\n  111.0.0.0/10;\n};\n"));
  ASSERT_TRUE(test::writeFile(dir / "acl" / "telecom.conf", ""));
  auto files = aclFiles(dir.path());
  files[2].clear();  // no list for unicom
  files[3].clear();
  ExitLines lines;
  auto result = loadExitLines(lines, files);
  ASSERT_TRUE(result.errors.empty()) << result.errors.front();
  EXPECT_EQ(lines.exitLine(address("111.1.1.1")), Line::mobile);

  files[3] = dir / "acl" / "education.conf";
  result = loadExitLines(lines, files);
  EXPECT_EQ(result.errors, std::vector<std::string>{files[3].string() + ": cannot be read"});
  files[3] = dir / "acl";
  result = loadExitLines(lines, files);
  EXPECT_EQ(result.errors, std::vector<std::string>{files[3].string() + ": cannot be read"});
  EXPECT_EQ(lines.exitLine(address("111.1.1.1")), Line::mobile);

  // Passed over, a file that is not there leaves its line without a list;
  // one that is there but cannot be read is still an error.
  files[3] = dir / "acl" / "education.conf";
  ExitListFiles read = readExitLists(files, MissingList::passedOver);
  EXPECT_EQ(read.missing, std::vector<std::string>{files[3].string()});
  EXPECT_TRUE(read.errors.empty());
  ASSERT_EQ(read.lists.size(), 2u);
  EXPECT_EQ(read.lists[1].line, Line::telecom);
  EXPECT_EQ(read.lists[1].file, files[1].string());
  files[3] = dir / "acl";
  read = readExitLists(files, MissingList::passedOver);
  EXPECT_EQ(read.errors, std::vector<std::string>{files[3].string() + ": cannot be read"});
  EXPECT_TRUE(read.missing.empty());

  // The probe zone's ACLs as shipped, the default lists.
  result = loadExitLines(lines, aclFiles(test::sourcePath("deploy/bind9")));
  EXPECT_TRUE(result.errors.empty()) << result.errors.front();
  EXPECT_EQ(lines.exitLine(address("111.1.1.1")), std::nullopt);
}

TEST(Mismatch, OnlyTwoKnownLinesThatDiffer) {
  const DnsLine mobile{DnsOutcome::line, Line::mobile};
  EXPECT_TRUE(mismatch(mobile, Line::telecom));
  EXPECT_FALSE(mismatch(mobile, Line::mobile));
  EXPECT_FALSE(mismatch(mobile, std::nullopt));
  for (const auto outcome : {DnsOutcome::unknown, DnsOutcome::mixed, DnsOutcome::failed})
    EXPECT_FALSE(mismatch({outcome, std::nullopt}, Line::telecom));
}

}  // namespace
}  // namespace netcheck
