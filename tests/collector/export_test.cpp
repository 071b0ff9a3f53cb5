/*
 * Runs the console's export writers on a sample record and reads their output back with parsers,
 * so that most checks compare values and not escaped text. The writers hand their text out in
 * pieces to a sink, and collect joins the pieces into one string. CSV then goes through the small
 * strict reader below, and JSON through nlohmann's parser. The byte order mark is checked on the
 * raw text and cut off before the head is parsed.
 */
#include "collector/console/export.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace netcheck::collector {
namespace {

// The cells of one CSV line as RFC 4180 reads them; fails the test on a
// line that is not well formed.
std::vector<std::string> readCsvLine(std::string_view line) {
  std::vector<std::string> cells;
  EXPECT_TRUE(line.size() >= 2 && line.substr(line.size() - 2) == "\r\n");
  line.remove_suffix(2);
  std::size_t i = 0;
  while (true) {
    std::string cell;
    // A quoted cell ends at the first quote that is not followed by another one. In "a""b" the
    // reader takes a, finds two quotes and adds one, takes b, and stops at the last quote: a"b.
    // Commas and line breaks on the way are plain content.
    if (i < line.size() && line[i] == '"') {
      ++i;
      while (true) {
        const std::size_t quote = line.find('"', i);
        if (quote == std::string_view::npos) {
          ADD_FAILURE() << "unterminated quote";
          return cells;
        }
        cell.append(line.substr(i, quote - i));
        i = quote + 1;
        if (i < line.size() && line[i] == '"') {
          cell += '"';
          ++i;
        } else {
          break;
        }
      }
    } else {
      // An unquoted cell runs to the next comma or, with none left, to the end of the line, as
      // substr cuts an overlong count. A quote or line break inside it fails the test, since such
      // a cell needs quoting.
      const std::size_t comma = line.find(',', i);
      cell = line.substr(i, comma - i);
      EXPECT_EQ(cell.find_first_of("\"\r\n"), std::string::npos);
      i = comma == std::string_view::npos ? line.size() : comma;
    }
    cells.push_back(cell);
    // Checked before the comma is skipped, so a line that ends in a comma still yields a last
    // empty cell: "a," gives "a" and "".
    if (i == line.size())
      return cells;
    // Catches text after a closing quote, where only a comma or the end of the line may follow.
    EXPECT_EQ(line[i], ',');
    ++i;
  }
}

RecordView sampleView() {
  RecordView view;
  view.id = 7;
  // Microseconds since 1970, read as 2025-12-06T05:46:40.123456Z. All six digits after the point
  // must survive the export.
  view.receivedAt =
      std::chrono::system_clock::time_point(std::chrono::microseconds(1'765'000'000'123'456));
  view.callerAddress = "203.0.113.9";
  view.host = "collector.example.org";
  // Filled by position, in the order of the columns from school to c4_result. Fields added or
  // reordered in the record would shift these values without a compile error where the types
  // match.
  view.record = {"北京一中", "10.0.0.2",          "203.0.113.9",
                 "10.0.0.1", "en0: 10.0.0.2",     "default 10.0.0.1 en0\n10.0.0.0/8 link#4 en0",
                 "en0",      "112.0.0.139 (移动)"};
  // Both lines are set by hand. No exit list is consulted, and the writers take the lines from the
  // view as they are.
  view.dns = DnsLine{DnsOutcome::line, Line::mobile};
  view.exit = Line::telecom;
  return view;
}

// Each piece is appended as it arrives, so a test does not depend on how a writer splits its text.
std::string collect(const std::function<void(const ExportSink&)>& write) {
  std::string out;
  write([&](std::string_view piece) { out += piece; });
  return out;
}

TEST(CsvExport, HeadThenRowsEachWholeAndQuoted) {
  const std::string head = collect([](const ExportSink& s) { writeCsvHead(s); });
  EXPECT_EQ(head.rfind("\xEF\xBB\xBF", 0), 0U);
  // Skips the three bytes of the mark, which would otherwise become part of the first column's
  // name.
  const std::vector<std::string> names = readCsvLine(std::string_view(head).substr(3));
  ASSERT_EQ(names.size(), 14U);
  EXPECT_EQ(names[4], "school");
  EXPECT_EQ(names[13], "exit_line");

  const std::string row = collect([](const ExportSink& s) { writeCsvRow(s, sampleView()); });
  // The mark belongs to the head alone; in a row it would turn up in the middle of the file.
  EXPECT_EQ(row.find("\xEF\xBB\xBF"), std::string::npos);
  const std::vector<std::string> cells = readCsvLine(row);
  const std::vector<std::string> expected = {"7",
                                             "2025-12-06T05:46:40.123456Z",
                                             "203.0.113.9",
                                             "collector.example.org",
                                             "北京一中",
                                             "10.0.0.2",
                                             "203.0.113.9",
                                             "10.0.0.1",
                                             "en0: 10.0.0.2",
                                             "default 10.0.0.1 en0\n10.0.0.0/8 link#4 en0",
                                             "en0",
                                             "112.0.0.139 (移动)",
                                             "移动",
                                             "电信"};
  EXPECT_EQ(cells, expected);
}

TEST(CsvExport, CellsNeutralisedAndQuoted) {
  struct Case {
    std::string school;
    std::string cell;
  };
  // Tab and carriage return at the start get the apostrophe too, and so does a lone minus. Only
  // the first character decides: "a=1" and "a,b;=c" stay as they are. A byte that is not UTF-8
  // becomes U+FFFD, and an empty cell stays empty.
  const Case cases[] = {
      {"=HYPERLINK(\"http://x\",\"y\")", "'=HYPERLINK(\"http://x\",\"y\")"},
      {"+1+2", "'+1+2"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\t=1", "'\t=1"},
      {"\r=1", "'\r=1"},
      {"a=1", "a=1"},
      {"a,b;=c", "a,b;=c"},
      {"say \"hi\"\r\nbye", "say \"hi\"\r\nbye"},
      {"第一中学, \"东校区\"", "第一中学, \"东校区\""},
      {"-", "'-"},
      {"bad\xFF", "bad\uFFFD"},
      {"", ""},
  };
  for (const Case& c : cases) {
    RecordView view = sampleView();
    view.record.School = c.school;
    const std::string row = collect([&](const ExportSink& s) { writeCsvRow(s, view); });
    const std::vector<std::string> cells = readCsvLine(row);
    // The count comes before the cell is indexed. It also shows a broken quoting: "a,b;=c" without
    // quotes would split in two and give 15 cells.
    ASSERT_EQ(cells.size(), 14U) << c.school;
    EXPECT_EQ(cells[4], c.cell) << c.school;
  }
}

// Without the lines: the record's twelve columns, head and row alike.
TEST(CsvExport, RecordColumnsLeaveTheLinesOut) {
  // Head and row each take the choice of columns, so a caller has to pass the same one to both or
  // the names no longer fit the cells.
  const std::string head =
      collect([](const ExportSink& s) { writeCsvHead(s, CsvColumns::record); });
  ASSERT_EQ(head.rfind("\xEF\xBB\xBF", 0), 0U);
  const std::vector<std::string> names = readCsvLine(std::string_view(head).substr(3));
  ASSERT_EQ(names.size(), 12U);
  EXPECT_EQ(names.back(), "c4_result");
  const std::string row =
      collect([](const ExportSink& s) { writeCsvRow(s, sampleView(), CsvColumns::record); });
  const std::vector<std::string> cells = readCsvLine(row);
  ASSERT_EQ(cells.size(), 12U);
  EXPECT_EQ(cells.back(), "112.0.0.139 (移动)");
}

TEST(JsonLinesExport, OneObjectPerLine) {
  RecordView view = sampleView();
  // A byte that is not UTF-8 and U+2028, a line separator to some readers. The first must come
  // back as U+FFFD, the second unchanged.
  view.record.School = "<b>\xFF\u2028";
  view.dns = DnsLine{DnsOutcome::mixed, std::nullopt};
  // No exit line at all is still written, as "unknown", so each object keeps its 14 members.
  view.exit.reset();
  const std::string line = collect([&](const ExportSink& s) { writeJsonLine(s, view); });
  ASSERT_FALSE(line.empty());
  // The first newline is also the last character, although the routes contain one: inside a value
  // it has to be escaped, or the object would spread over two lines.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const nlohmann::json object = nlohmann::json::parse(line);
  EXPECT_EQ(object.size(), 14U);
  EXPECT_EQ(object["id"], 7);
  EXPECT_EQ(object["received_at"], "2025-12-06T05:46:40.123456Z");
  EXPECT_EQ(object["school"], "<b>\uFFFD\u2028");
  EXPECT_EQ(object["routes"], view.record.Routes);
  EXPECT_EQ(object["c4_result"], view.record.C4Result);
  EXPECT_EQ(object["dns_line"], "mixed");
  EXPECT_EQ(object["exit_line"], "unknown");
}

}  // namespace
}  // namespace netcheck::collector
