/*
 * Checks the three export forms, CSV, JSON Lines and raw, on two levels. The first tests write one
 * fixed upload twice into a string stream and compare the text with lines spelled out here, which
 * pins the head, the quoting, the member order and the line ends. The fixture tests run the
 * program's own entry point on a configuration, an exit list and a database in a temporary
 * directory. They compare its output with what the console's writers give for the same stored
 * records. The configuration has to exist, and the database has to be migrated, before an export
 * runs.
 */
#include "collector/commands/export_format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "collector/commands/commands.hpp"
#include "collector/console/export.hpp"
#include "collector/console/record_view.hpp"
#include "common/client_data.hpp"
#include "tests/support/test_support.hpp"

namespace netcheck::collector {
namespace {

// The values are awkward for a line format: a comma with quotes, a CRLF and a bare LF inside one
// field, and text outside ASCII. Fields not set here stay empty and show up as empty cells. The
// body is encoded from the record at this moment, so a test that changes one of the two afterwards
// must not expect the other to follow.
StoredUpload awkwardUpload() {
  StoredUpload stored;
  stored.id = 7;
  ClientData& r = stored.upload.record;
  r.School = "第一中学, \"东校区\"";
  r.Routes = "Routing tables\r\ndefault 192.168.1.1\n";
  r.C4Result = "221.0.0.130 (联通)";
  stored.upload.body = encodeClientData(r);
  stored.upload.callerAddress = "1.0.0.9";
  stored.upload.host = "collector.school.example";
  // 7042 milliseconds are 7.042 seconds, so the time is 13:05:07.042 on 9 March 2026. The fraction
  // shows how many digits each form writes.
  stored.upload.receivedAt = std::chrono::sys_days(std::chrono::year(2026) / 3 / 9) +
                             std::chrono::hours(13) + std::chrono::minutes(5) +
                             std::chrono::milliseconds(7042);
  return stored;
}

// The caller of awkwardUpload on the telecom line.
ExitLines telecomLines() {
  ExitLines lines;
  EXPECT_TRUE(lines.parse({{Line::telecom, "telecom.txt", "1.0.0.0/24\n"}}).errors.empty());
  return lines;
}

// One head and the same upload twice: a head repeated per record, or a missing line end between
// records, would change the result. Without lists given, the caller is looked up in
// telecomLines().
std::string exportOf(ExportFormat format, const StoredUpload& stored,
                     const ExitLines& lines = telecomLines()) {
  std::ostringstream out;
  writeExportHead(out, format);
  writeUpload(out, format, stored, lines);
  writeUpload(out, format, stored, lines);
  return out.str();
}

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// The console's CSV: the byte order mark once, at the start; every cell
// quoted; the two lines last, as the pages label them.
TEST(ExportFormat, CSVIsTheConsolesWithTheLines) {
  // Fourteen cells: four about the upload, eight of the record, two lines. The time has six digits
  // after the point here, while the raw form below has three.
  const std::string row =
      "\"7\",\"2026-03-09T13:05:07.042000Z\",\"1.0.0.9\",\"collector.school.example\","
      "\"第一中学, \"\"东校区\"\"\",\"\",\"\",\"\",\"\","
      "\"Routing tables\r\ndefault 192.168.1.1\n\",\"\",\"221.0.0.130 (联通)\",\"联通\","
      "\"电信\"\r\n";
  EXPECT_EQ(exportOf(ExportFormat::csv, awkwardUpload()),
            std::string(kBOM) +
                "id,received_at,caller_address,host,school,local_ip,public_ip,configured_dns,"
                "interfaces_info,routes,outbound_if,c4_result,dns_line,exit_line\r\n" +
                row + row);
  // A caller in no list, or no address at all, has an unknown exit.
  for (const char* caller : {"1.0.1.9", "2001:db8::1", "unix socket"}) {
    StoredUpload stored = awkwardUpload();
    stored.upload.callerAddress = caller;
    const std::string text = exportOf(ExportFormat::csv, stored);
    EXPECT_NE(text.find(",\"联通\",\"未知\"\r\n"), std::string::npos) << caller;
  }
}

TEST(ExportFormat, CSVCellsAsASpreadsheetShouldReadThem) {
  struct Case {
    std::string school;
    std::string cell;  // as written
  };
  // A cell that starts with =, +, - or @ gets an apostrophe in front, inside the quotes, so that a
  // spreadsheet takes it as text: +1 is written as "'+1". Quotes are doubled, and line breaks and
  // commas stay as they are within the quotes.
  const Case cases[] = {
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+1", "\"'+1\""},
      {"@A1", "\"'@A1\""},
      {"-1+2", "\"'-1+2\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"a\r\nb,c", "\"a\r\nb,c\""},
      {"北京市第一中学", "\"北京市第一中学\""},
  };
  for (const Case& c : cases) {
    StoredUpload stored = awkwardUpload();
    // The body still holds the old school; the expected cell shows that CSV is written from the
    // decoded record.
    stored.upload.record.School = c.school;
    const std::string text = exportOf(ExportFormat::csv, stored);
    EXPECT_EQ(text.rfind(kBOM, 0), 0U) << c.school;
    EXPECT_EQ(text.find(kBOM, 1), std::string::npos) << c.school;
    // The host before and the empty cell after anchor the match, so the whole cell is compared and
    // not a part of a longer one.
    EXPECT_NE(text.find(",\"collector.school.example\"," + c.cell + ",\"\","), std::string::npos)
        << c.school;
  }
}

// The console's JSON Lines: the members at the top, the lines as the
// filters name them.
TEST(ExportFormat, JSONLinesAreTheConsoles) {
  const StoredUpload stored = awkwardUpload();
  const std::string& body = stored.upload.body;
  // Dropping the first and last character of the body removes its braces, and its members can then
  // be spliced between the upload's and the two lines. That needs a body with nothing outside the
  // braces.
  const std::string line =
      "{\"id\":7,\"received_at\":\"2026-03-09T13:05:07.042000Z\","
      "\"caller_address\":\"1.0.0.9\",\"host\":\"collector.school.example\"," +
      body.substr(1, body.size() - 2) + ",\"dns_line\":\"unicom\",\"exit_line\":\"telecom\"}\n";
  // Equality with just the two lines also shows that this form has no head.
  EXPECT_EQ(exportOf(ExportFormat::jsonl, stored), line + line);
  EXPECT_NE(
      exportOf(ExportFormat::jsonl, stored, ExitLines()).find(",\"exit_line\":\"unknown\"}\n"),
      std::string::npos);
}

TEST(ExportFormat, RawLinesCarryTheBodyAsReceived) {
  StoredUpload stored = awkwardUpload();
  stored.upload.body = "{\"school\":\"x\",  \"c4_result\":\"\\u8054\"}";
  const std::string line =
      "{\"id\":7,\"received_at\":\"2026-03-09T13:05:07.042Z\","
      "\"caller_address\":\"1.0.0.9\",\"host\":\"collector.school.example\","
      "\"record\":" +
      stored.upload.body + "}\n";
  EXPECT_EQ(exportOf(ExportFormat::raw, stored), line + line);
}

// netcheck-collector export as the program runs it, on SQLite in a
// temporary directory, with the exit lists of its configuration.
class ExportCommandTest : public testing::Test {
 protected:
  // The files come first because every run names the configuration. The migrate run then prepares
  // the database, which lets the tests open it with useAsIs.
  void SetUp() override {
    ASSERT_TRUE(test::writeFile(dir_ / "telecom.txt", "1.0.0.0/24\n"));
    ASSERT_TRUE(test::writeFile(dir_ / "c.conf", "database = \"" + (dir_ / "r.db").string() +
                                                     "\"\nexit_lists = { telecom = \"" +
                                                     (dir_ / "telecom.txt").string() + "\" }\n"));
    ASSERT_EQ(run({"migrate"}).status, 0);
  }

  struct Outcome {
    int status = 0;
    std::string out;
    std::string err;
  };

  // The option goes before the command: {"export"} becomes --config, the path, export. The program
  // runs within the test process and writes to the two string streams, so its output and its
  // messages can be checked apart.
  Outcome run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--config", (dir_ / "c.conf").string()});
    std::ostringstream out;
    std::ostringstream err;
    const int status = runCollector(arguments, out, err);
    return {status, out.str(), err.str()};
  }

  test::TempDir dir_;
};

// The command and the console write the same columns for every record:
// the DNS line the store kept when it took the upload, the exit line of
// the lists now configured; the command's oldest first.
TEST_F(ExportCommandTest, WritesWhatTheConsoleExportsOldestFirst) {
  {
    // The block ends the life of this store before the records are read back through a second one
    // and by the command.
    OpenResult opened = openStore((dir_ / "r.db").string(), SchemaAccess::useAsIs);
    ASSERT_TRUE(opened.store) << opened.error;
    // Two callers are inside the telecom list and two outside it. The probes name one line,
    // another line, two lines at once, which counts as mixed, and a failed lookup.
    const struct {
      const char* caller;
      const char* probe;
    } uploads[] = {
        {"1.0.0.9", "221.0.0.130 (联通)"},
        {"1.0.1.9", "218.0.0.189 (电信)"},
        {"2001:db8::1", "218.0.0.189 (电信), 221.0.0.130 (联通)"},
        {"1.0.0.200", "解析失败: timed out"},
    };
    StoredUpload base = awkwardUpload();
    int second = 0;
    for (const auto& u : uploads) {
      Upload upload = base.upload;
      upload.callerAddress = u.caller;
      upload.record.C4Result = u.probe;
      // Encoded again after the probe result is replaced, so that body and record agree.
      upload.body = encodeClientData(upload.record);
      // Each upload starts from a fresh copy of the base, so the times run from 13:05:08.042 to
      // 13:05:11.042, a second apart. Distinct times leave only one right order.
      upload.receivedAt += std::chrono::seconds(++second);
      ASSERT_EQ(opened.store->put(upload), PutStatus::stored);
    }
  }
  // The console's export of the same records, through the store.
  OpenResult opened = openStore((dir_ / "r.db").string(), SchemaAccess::useAsIs);
  ASSERT_TRUE(opened.store) << opened.error;
  // Set before the records are read, as each record comes with its exit line. The list has to
  // equal the one in telecom.txt, or the two exports would differ.
  opened.store->useExitLines(std::make_shared<ExitLines>(telecomLines()), "test");
  std::vector<RecordView> views;
  ASSERT_TRUE(opened.store->forEachRecord({}, [&](const StoredRecord& record) {
    const Upload& upload = record.stored.upload;
    // The store hands out the newest first; inserting at the front turns that into the command's
    // oldest first.
    views.insert(views.begin(),
                 RecordView{record.stored.id, upload.receivedAt, upload.callerAddress, upload.host,
                            upload.record, record.dns, record.exit});
    return true;
  }));
  ASSERT_EQ(views.size(), 4u);
  std::string csv;
  std::string jsonl;
  const auto csvSink = [&](std::string_view piece) { csv += piece; };
  const auto jsonlSink = [&](std::string_view piece) { jsonl += piece; };
  writeCsvHead(csvSink);
  for (const RecordView& view : views) {
    writeCsvRow(csvSink, view);
    writeJsonLine(jsonlSink, view);
  }
  // Without these two checks both exports could agree on lines that were all unknown.
  EXPECT_NE(jsonl.find("\"exit_line\":\"telecom\""), std::string::npos);
  EXPECT_NE(jsonl.find("\"dns_line\":\"mixed\""), std::string::npos);

  // With no format named, the command writes CSV.
  const Outcome exportedCsv = run({"export"});
  EXPECT_EQ(exportedCsv.status, 0) << exportedCsv.err;
  EXPECT_EQ(exportedCsv.out, csv);
  const Outcome exportedJsonl = run({"export", "--format", "jsonl"});
  EXPECT_EQ(exportedJsonl.status, 0) << exportedJsonl.err;
  EXPECT_EQ(exportedJsonl.out, jsonl);
  EXPECT_EQ(exportedJsonl.err, "");
}

// A list serve would refuse stops the console's forms, with serve's
// message; the raw form needs no lists.
TEST_F(ExportCommandTest, RefusesTheListsServeRefuses) {
  ASSERT_TRUE(test::writeFile(dir_ / "telecom.txt", "1.0.0.0/24\n1.0.1.1/24\n"));
  for (const char* format : {"csv", "jsonl"}) {
    const Outcome refused = run({"export", "--format", format});
    EXPECT_EQ(refused.status, 1);
    // Not even the CSV head may be out, so the lists are checked before anything is written.
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "netcheck-collector: exit lists: " + (dir_ / "telecom.txt").string() +
                               ":2: '1.0.1.1/24' has host bits set\n");
  }
  const Outcome raw = run({"export", "--format", "raw"});
  EXPECT_EQ(raw.status, 0) << raw.err;
  // The database has no records here and the raw form has no head, so success means empty output.
  EXPECT_EQ(raw.out, "");

  // A missing file is refused as well, with a message that has no line number.
  ASSERT_TRUE(std::filesystem::remove(dir_ / "telecom.txt"));
  const Outcome unreadable = run({"export"});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.err, "netcheck-collector: exit lists: " + (dir_ / "telecom.txt").string() +
                                ": cannot be read\n");
}

}  // namespace
}  // namespace netcheck::collector
