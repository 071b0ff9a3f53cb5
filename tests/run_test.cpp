/*
 * Tests a console run that asks for a school name, gathers network facts, prints a report and
 * uploads a record, along with the functions that do parts of that work. The first tests check
 * those parts alone: merging nameservers, picking the one to probe, and rendering the report and
 * the upload outcome. The later ones drive runSelfCheck through in-memory streams and a
 * RecordedRun, which notes the calls made and the record uploaded. Expected texts are shared
 * constants, so one change of wording can fail several tests.
 */
#include "agent/run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/run_fixtures.hpp"
#include "tests/support/test_support.hpp"

namespace netcheck {
namespace {

using test::HeldOutput;
using test::RecordedRun;
using test::twoInterfaces;

// Ends without a line break, since the answer is typed on the prompt's own line.
const std::string kBannerAndPrompt =
    "=====================================\n"
    "    网络环境连通性与 DNS 自检工具\n"
    "=====================================\n"
    "请输入您的学校名称 (按回车确认): ";

const std::string kCollecting = "正在收集网络信息，请稍候...\n";
// Two lines written at different times: the first must be out before the upload starts, the second
// follows its success.
const std::string kUploaded = "正在上报至服务器...\n上报成功！感谢您的配合。\n";

// The address is a fixed filler: tests that use this helper check names and nameservers, not
// addresses.
InterfaceDetails withDNS(std::string name, std::vector<std::string> dns) {
  return InterfaceDetails{.Name = std::move(name), .IPs = {"192.0.2.1"}, .DNS = std::move(dns)};
}

TEST(UniqueNameservers, MergesInFirstSeenOrder) {
  const std::vector<InterfaceDetails> details = {
      withDNS("en0", {"192.168.1.1", "", "8.8.8.8", "192.168.1.1"}),
      withDNS("en1", {}),
      withDNS("en2", {"114.114.114.114", "8.8.8.8", "", "2001:db8::1"}),
  };
  EXPECT_EQ(uniqueNameservers(details),
            (std::vector<std::string>{"192.168.1.1", "8.8.8.8", "114.114.114.114", "2001:db8::1"}));
  EXPECT_TRUE(uniqueNameservers({}).empty());
}

// The entries of one inventory share their nameserver list: walked once.
TEST(UniqueNameservers, SharedListWalkedOnce) {
  const NameserverList shared{"192.168.1.1", "8.8.8.8", "192.168.1.1"};
  const std::vector<InterfaceDetails> details = {
      {.Name = "en0", .IPs = {"192.0.2.1"}, .DNS = shared},
      {.Name = "en1", .IPs = {"192.0.2.2"}, .DNS = shared},
      withDNS("en2", {"10.0.0.1", "8.8.8.8"}),
      {.Name = "en3", .IPs = {"192.0.2.3"}, .DNS = shared},
  };
  EXPECT_EQ(uniqueNameservers(details),
            (std::vector<std::string>{"192.168.1.1", "8.8.8.8", "10.0.0.1"}));
}

struct ProbeNameserverCase {
  const char* name;
  std::vector<InterfaceDetails> details;
  // Empty when no outbound address was found, which is different from an address whose interface
  // name is empty. Both expect an empty nameserver.
  std::optional<OutboundInterface> outbound;
  std::string expected;
};

class ProbeNameserverTest : public testing::TestWithParam<ProbeNameserverCase> {};

TEST_P(ProbeNameserverTest, PicksFirstNameserverOfOutboundInterface) {
  EXPECT_EQ(probeNameserver(GetParam().details, GetParam().outbound), GetParam().expected);
}

// No entry built by withDNS has this address, so the cases can match on the interface name only.
const OutboundInterface kEn0{.name = "en0", .address = "192.168.1.20"};

const std::vector<InterfaceDetails> kNamed = {
    withDNS("en1", {"10.1.1.1"}),
    withDNS("en0", {"192.168.1.1", "8.8.8.8"}),
};

// A matching entry without nameservers does not end the search: in the second case the first en0
// is empty, en1 does not match, and the second en0 supplies 172.16.0.1. Names must be equal as a
// whole, so en0 does not match en01.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeNameserverTest,
    testing::Values(
        ProbeNameserverCase{"NameMatch", kNamed, kEn0, "192.168.1.1"},
        ProbeNameserverCase{"EmptyDNSPassedOverWalkGoesOn",
                            {withDNS("en0", {}), withDNS("en1", {"10.1.1.1"}),
                             withDNS("en0", {"172.16.0.1", "8.8.8.8"})},
                            kEn0,
                            "172.16.0.1"},
        ProbeNameserverCase{"PrefixOfNameNoMatch", {withDNS("en01", {"10.1.1.1"})}, kEn0, ""},
        ProbeNameserverCase{"UnknownInterface", kNamed,
                            OutboundInterface{.name = "", .address = "10.0.0.5"}, ""},
        ProbeNameserverCase{"NoOutboundAddress", kNamed, std::nullopt, ""},
        ProbeNameserverCase{"NoInterfaces", {}, kEn0, ""},
        // A name is matched whole, spaces and all.
        ProbeNameserverCase{"NameWithSpaces",
                            {withDNS("en1", {"10.1.1.1"}), withDNS("en1 (x) y", {"10.2.2.2"})},
                            OutboundInterface{.name = "en1 (x) y", .address = "10.0.0.5"},
                            "10.2.2.2"}),
    test::CaseName());

// An address without an interface name gets the label for unknown, while no outbound address at
// all gives an empty text with no label.
TEST(OutboundText, NamesTheInterfaceOrSaysItIsUnknown) {
  const struct {
    std::optional<OutboundInterface> outbound;
    std::string expected;
  } cases[] = {
      {.outbound = kEn0, .expected = "en0 (192.168.1.20)"},
      {.outbound = OutboundInterface{.name = "", .address = "10.0.0.5"},
       .expected = "未知 (10.0.0.5)"},
      {.outbound = std::nullopt, .expected = ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outboundText(c.outbound), c.expected) << c.expected;
}

// The report of the record below, with twoInterfaces(), byte for byte.
const std::string kTwoInterfacesReport =
    "\n"
    "学校名称:      一中\n"
    "本地配置 IP:      en0 (192.168.1.20)\n"
    "NAT出口 IP:       203.0.113.7\n"
    "DNS拨测多线域名probe.school.example结果:  218.0.0.189 (电信)\n"
    "DNS配置信息:\n"
    "  > en0\n"
    "    IP:  192.168.1.20, 192.168.1.21\n"
    "    DNS: 192.168.1.1, 8.8.8.8\n"
    "  > utun3\n"
    "    IP:  10.8.0.2\n"
    "    DNS: \n"
    "\n"
    "注意事项 dns拨测只使用出网网卡的首DNS进行拨测\n";

TEST(RenderReport, FilledRecordWithTwoInterfaces) {
  // LocalIP, InterfacesInfo and Routes hold values that the expected report lacks, so the
  // comparison fails if one of them is printed. The local address line comes from OutboundIF, and
  // the interface blocks come from the details passed beside the record.
  const ClientData data{
      .School = "一中",
      .LocalIP = "10.9.9.9",
      .PublicIP = "203.0.113.7",
      .ConfiguredDNS = "192.168.1.1, 8.8.8.8",
      .InterfacesInfo = "not printed",
      .Routes = "not printed",
      .OutboundIF = "en0 (192.168.1.20)",
      .C4Result = "218.0.0.189 (电信)",
  };
  EXPECT_EQ(renderReport(data, twoInterfaces().details, "probe.school.example"),
            kTwoInterfacesReport);
}

// What a server sent is shown with its controls made visible, on the line
// it belongs to; what the person and the machine gave is shown as it is.
TEST(RenderReport, ServerTextCannotMoveTheCursorOrForgeALine) {
  // Some literals are split after \x1b because a hex escape takes in every hex digit that follows:
  // joined to the 0, it would read as \x1b0. The UTF-8 bytes in School spell 一中, and those in
  // PublicIP spell the report's own label 学校名称.
  const ClientData data{
      .School = "\x1b[1m\xe4\xb8\x80\xe4\xb8\xad",
      .LocalIP = "",
      .PublicIP =
          "\x1b[2J203.0.113.7\r\n\xe5\xad\xa6\xe6\xa0\xa1\xe5\x90\x8d\xe7\xa7\xb0:"
          " fake\xc2\x9b",
      .ConfiguredDNS = "",
      .InterfacesInfo = "",
      .Routes = "",
      .OutboundIF =
          "en\x1b"
          "0 (192.168.1.20)",
      .C4Result = "",
  };
  const std::vector<InterfaceDetails> details = {
      withDNS("en\x1b"
              "0",
              {"192.168.1.1"})};
  const std::string report = renderReport(data, details, "probe.example.org");
  EXPECT_NE(report.find("NAT出口 IP:       \\x1b[2J203.0.113.7\\x0d\\x0a学校名称: fake\\u009b\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("学校名称:      \x1b[1m一中\n"), std::string::npos) << report;
  EXPECT_NE(report.find("本地配置 IP:      en\x1b"
                        "0 (192.168.1.20)\n"),
            std::string::npos);
  EXPECT_NE(report.find("  > en\x1b"
                        "0\n"),
            std::string::npos);
}

TEST(RenderUploadOutcome, ServerTextsShownVisible) {
  // A CRLF or LF inside the body starts a new output line marked with "  | ", while a lone CR is
  // shown as \x0d. A line end that closes the body is kept without a marker, so the busy case ends
  // in two line breaks, the second being the message's own. With status 200 the body is not shown
  // at all.
  const struct {
    UploadOutcome outcome;
    std::string expected;
  } cases[] = {
      {{.error = "SSL: certificate subject name 'x\x1b[2K\xc2\x85y' does not match",
        .status = 0,
        .body = {}},
       "上报失败: 连接服务器错误 (SSL: certificate subject name 'x\\x1b[2K\\u0085y' does not "
       "match)\n"},
      {{.error = std::nullopt, .status = 500, .body = "busy\r\n\x1b[Adone\rover\n"},
       "上报失败, 服务端返回异常状态码: 500, 信息: busy\n  | \\x1b[Adone\\x0dover\n\n"},
      // A body that copies the success line cannot show it as a line of its own.
      {{.error = std::nullopt, .status = 500, .body = "oops\n上报成功！感谢您的配合。"},
       "上报失败, 服务端返回异常状态码: 500, 信息: oops\n  | 上报成功！感谢您的配合。\n"},
      {{.error = std::nullopt, .status = 200, .body = "\x1b[2J"}, "上报成功！感谢您的配合。\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(renderUploadOutcome(c.outcome), c.expected);
}

// Takes `limit` bytes, then refuses every write, like a pipe whose reader went away.
class ClosingOutput : public std::streambuf {
 public:
  explicit ClosingOutput(std::size_t limit) : limit_(limit) {}
  // The bytes accepted so far; its size is also what both write paths measure against limit_.
  std::string taken;

 protected:
  // This buffer has no put area, so a single character written through it arrives here. An eof
  // argument carries no character and is answered with success.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof()))
      return traits_type::not_eof(c);
    // Returning eof is how a stream buffer reports failure to the stream above it.
    if (taken.size() >= limit_)
      return traits_type::eof();
    taken += traits_type::to_char_type(c);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // The inner min keeps the unsigned subtraction from wrapping.
    const std::size_t room = limit_ - std::min(limit_, taken.size());
    // A write that crosses the limit is taken in part: with limit 10 and nothing taken yet, 30
    // bytes leave 10 in taken and return 10. The short count tells the stream that the write
    // failed.
    const std::size_t count = std::min(room, static_cast<std::size_t>(n));
    taken.append(s, count);
    return static_cast<std::streamsize>(count);
  }

 private:
  std::size_t limit_;
};

// Input that calls `onFirstRead` when the program first waits for it.
class WatchedInput : public std::streambuf {
 public:
  WatchedInput(std::string text, std::function<void()> onFirstRead)
      : text_(std::move(text)), onFirstRead_(std::move(onFirstRead)) {}

 protected:
  // The get area starts out empty, so the first read lands here. The callback runs before any text
  // is handed over and therefore sees the output as it was when the program began to wait. Later
  // calls find the text used up and report end of input.
  int_type underflow() override {
    if (!started_) {
      started_ = true;
      onFirstRead_();
      setg(text_.data(), text_.data(), text_.data() + text_.size());
    }
    return gptr() < egptr() ? traits_type::to_int_type(*gptr()) : traits_type::eof();
  }

 private:
  // The get area points into this string, so it must not change once reading has started.
  std::string text_;
  std::function<void()> onFirstRead_;
  bool started_ = false;
};

TEST(RunSelfCheck, WholeRunWithFixtures) {
  // The spaces and the CR around the name must be trimmed, and the second line must not become
  // part of it.
  std::istringstream in("  一中\r\nsecond line\n");
  std::ostringstream out;
  RecordedRun run;
  runSelfCheck(in, out, run.steps(twoInterfaces()), "probe.school.example");

  EXPECT_EQ(run.calls, (std::vector<std::string>{
                           "getInterfacesInfo",
                           "getOutboundIP",
                           "getPublicIP",
                           "getRoutes",
                           "resolveDomainWithDNS probe.school.example [192.168.1.1]",
                           "upload",
                       }));
  EXPECT_EQ(run.uploaded.School, "一中");
  // Uploaded, though the report does not print it.
  EXPECT_EQ(run.uploaded.LocalIP, "10.9.9.9");
  EXPECT_EQ(run.uploaded.PublicIP, "203.0.113.7");
  EXPECT_EQ(run.uploaded.ConfiguredDNS, "192.168.1.1, 8.8.8.8");
  // Entries are separated by semicolons, fields by bars and list items by bare commas. utun3 has
  // no nameservers but keeps its last bar, so the field count stays the same. ConfiguredDNS above
  // joins with a comma and a space instead.
  EXPECT_EQ(run.uploaded.InterfacesInfo,
            "en0|192.168.1.20,192.168.1.21|192.168.1.1,8.8.8.8;utun3|10.8.0.2|");
  EXPECT_EQ(run.uploaded.Routes, "Routing tables\n");
  EXPECT_EQ(run.uploaded.OutboundIF, "en0 (192.168.1.20)");
  EXPECT_EQ(run.uploaded.C4Result, "218.0.0.189 (电信)");
  EXPECT_EQ(out.str(), kBannerAndPrompt + kCollecting + kTwoInterfacesReport + kUploaded);
}

TEST(RunSelfCheck, NoInterfacesNoOutboundAddress) {
  std::istringstream in("一中\n");
  std::ostringstream out;
  RecordedRun run;
  runSelfCheck(in, out, run.steps(Inventory{}), "probe.example.org");

  // Index 4 is the probe, after the four collecting steps. It is still called when there is no
  // nameserver to use, with an empty server argument.
  EXPECT_EQ(run.calls.at(4), "resolveDomainWithDNS probe.example.org []");
  EXPECT_EQ(run.uploaded.ConfiguredDNS, "");
  EXPECT_EQ(run.uploaded.OutboundIF, "");
  EXPECT_EQ(out.str(), kBannerAndPrompt + kCollecting +
                           "\n"
                           "学校名称:      一中\n"
                           "本地配置 IP:      \n"
                           "NAT出口 IP:       203.0.113.7\n"
                           "DNS拨测多线域名probe.example.org结果:  218.0.0.189 (电信)\n"
                           "DNS配置信息:\n"
                           "\n"
                           "注意事项 dns拨测只使用出网网卡的首DNS进行拨测\n" +
                           kUploaded);
}

struct SchoolCase {
  const char* name;
  std::string input;
  std::string school;
};

class SchoolInputTest : public testing::TestWithParam<SchoolCase> {};

TEST_P(SchoolInputTest, UploadsSchool) {
  std::istringstream in(GetParam().input);
  std::ostringstream out;
  RecordedRun run;
  runSelfCheck(in, out, run.steps(twoInterfaces()), "probe.example.org");
  // Stops here if nothing was uploaded, as the record checked next would then hold no result of
  // the run.
  ASSERT_TRUE(run.uploadCalled);
  EXPECT_EQ(run.uploaded.School, GetParam().school);
  EXPECT_NE(out.str().find("学校名称:      " + GetParam().school + "\n"), std::string::npos);
}

// Input that is empty after trimming falls back to 未知学校. The bytes e3 80 80 are U+3000, the
// ideographic space, which is trimmed like a plain one. A line with no end is cut at 64 * 1024 =
// 65536 bytes, so 200000 letters leave 65536.
INSTANTIATE_TEST_SUITE_P(
    Cases, SchoolInputTest,
    testing::Values(
        SchoolCase{"EndOfInputAtOnce", "", "未知学校"}, SchoolCase{"EmptyLine", "\n", "未知学校"},
        SchoolCase{"OnlySpaces", "  \xe3\x80\x80\t \r\n", "未知学校"},
        SchoolCase{"TrimmedCRLF", "  一中\r\n", "一中"}, SchoolCase{"NoLineEnd", "一中", "一中"},
        SchoolCase{"OnlyFirstLine", "一中\n二中\n", "一中"},
        SchoolCase{"IdeographicSpaces", "\xe3\x80\x80第一中学\xe3\x80\x80\n", "第一中学"},
        SchoolCase{"EndlessLineCut", std::string(200000, 'a'), std::string(64 * 1024, 'a')}),
    test::CaseName());

// Each write is flushed as it is made: the prompt is out before the program
// waits for input, the progress line before the first collector, and the
// report and the upload's progress line before the upload.
TEST(RunSelfCheck, FlushesBeforeWaiting) {
  HeldOutput held;
  std::ostream out(&held);
  std::string seenAtRead;
  // Takes a copy of what has been flushed at the moment of the first read; text still held back in
  // the buffer would be missing from it.
  WatchedInput input("一中\n", [&] { seenAtRead = held.flushed(); });
  std::istream in(&input);
  RecordedRun run;
  run.seenOutput = [&] { return held.flushed(); };
  runSelfCheck(in, out, run.steps(twoInterfaces()), "probe.example.org");

  EXPECT_EQ(seenAtRead, kBannerAndPrompt);
  // One snapshot for each of the six steps, the first taken at getInterfacesInfo and the last at
  // the upload. The assertion also protects front() and back(), which must not be called on an
  // empty vector.
  ASSERT_EQ(run.outputAtCall.size(), 6u);
  EXPECT_EQ(run.outputAtCall.front(), kBannerAndPrompt + kCollecting);
  const std::string atUpload = run.outputAtCall.back();
  EXPECT_TRUE(
      atUpload.ends_with("注意事项 dns拨测只使用出网网卡的首DNS进行拨测\n"
                         "正在上报至服务器...\n"))
      << atUpload;
  EXPECT_TRUE(held.flushed().ends_with(kUploaded));
}

// A reader that goes away at any point (a closed pipe) leaves the stream bad,
// and the run still reaches the upload with the whole record.
TEST(RunSelfCheck, OutputClosedMidRunStillUploads) {
  // The output closes before the first byte, inside the banner, exactly after the prompt, and 20
  // bytes into the report. The sizes count bytes, not characters.
  const std::size_t limits[] = {0, 10, kBannerAndPrompt.size(),
                                kBannerAndPrompt.size() + kCollecting.size() + 20};
  for (const std::size_t limit : limits) {
    SCOPED_TRACE(limit);
    ClosingOutput closing(limit);
    std::ostream out(&closing);
    std::istringstream in("一中\n");
    RecordedRun run;
    runSelfCheck(in, out, run.steps(twoInterfaces()), "probe.example.org");

    EXPECT_TRUE(out.bad());
    // Exactly the limit, because the write that crosses it is taken in part rather than refused
    // whole.
    EXPECT_EQ(closing.taken.size(), limit);
    // The same six steps as in a run whose output stays open: a failed write must not skip any of
    // them.
    EXPECT_EQ(run.calls.size(), 6u);
    ASSERT_TRUE(run.uploadCalled);
    EXPECT_EQ(run.uploaded.School, "一中");
    EXPECT_EQ(run.uploaded.C4Result, "218.0.0.189 (电信)");
    EXPECT_EQ(run.uploaded.OutboundIF, "en0 (192.168.1.20)");
  }
}

}  // namespace
}  // namespace netcheck
