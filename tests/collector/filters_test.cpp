/*
 * Checks how a view of the record list, a filter and a place in the pages, becomes the query text
 * of a link and comes back from it. Formatting and parsing must undo each other. Text that was
 * altered or typed by hand loses its bad values, each case with a counted error, and the rest of
 * the view is kept. The last test covers the step after parsing, where the filter turns into time
 * bounds and a LIKE pattern for the store.
 */
#include "collector/console/filters.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace netcheck::collector {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;
using std::chrono::year_month_day;

TEST(ListQuery, FormatThenParseGivesTheSameView) {
  RecordFilter all;
  // Holds the characters with a meaning of their own in a query, such as &, %, + and =, which
  // would break the text apart if they were not encoded.
  all.school = "北京 & 50% \"one\" <two>+=?#";
  all.from = year_month_day(year(2026), month(2), day(28));
  all.to = year_month_day(year(2026), month(3), day(1));
  all.dns = DnsLine{DnsOutcome::line, Line::education};
  all.exit = ExitLineChoice{Line::telecom};
  all.mismatchOnly = true;
  RecordFilter unknownLines;
  unknownLines.dns = DnsLine{DnsOutcome::mixed, std::nullopt};
  // A choice without a line asks for records whose exit is unknown. That differs from leaving exit
  // unset, which does not filter by it, and the round trip must keep the two apart.
  unknownLines.exit = ExitLineChoice{};
  RecordFilter failedDns;
  failedDns.dns = DnsLine{DnsOutcome::failed, std::nullopt};

  // Time 0 with id 1 is the lowest cursor accepted; the refused words further down go just below
  // each.
  const ListQuery cases[] = {
      {RecordFilter{}, std::nullopt},
      {all, PageCursor{1'765'000'000'123'456, 42, CursorDirection::older}},
      {unknownLines, PageCursor{0, 1, CursorDirection::newer}},
      {failedDns, std::nullopt},
  };
  for (const ListQuery& c : cases) {
    const std::string text = formatListQuery(c.filter, c.cursor);
    SCOPED_TRACE(text);
    // Only the separators and percent-encoded or unreserved bytes.
    for (const char ch : text)
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) ||
                  std::string_view("-._~%=&").find(ch) != std::string_view::npos)
          << ch;
    const ParsedListQuery parsed = parseListQuery(text);
    EXPECT_TRUE(parsed.errors.empty());
    EXPECT_EQ(parsed.query, c);
  }
  // The default view adds nothing to a link, not even a separator.
  EXPECT_EQ(formatListQuery(RecordFilter{}), "");
}

struct ParseCase {
  const char* query;
  std::string school;
  bool hasFrom;
  std::size_t errors;
};

TEST(ListQuery, BadValuesAreDroppedWithAnError) {
  // Of a repeated key the first value stays and the second is an error. Dates need four, two and
  // two digits, must exist in the calendar and may not lie before 1970. A range that ends before
  // it starts loses its from date with a single error. Names of lines are matched exactly, case
  // included, and mixed is a value for dns but not for exit.
  const ParseCase cases[] = {
      {"school=%E5%8C%97+x", "北 x", false, 0},
      {"school=&from=&to=&dns=&exit=&cursor=", "", false, 0},  // a blank form
      {"page=3&school=a&&x", "a", false, 0},                   // unknown keys ignored
      {"school=a&school=b", "a", false, 1},
      {"school=%ZZ", "", false, 1},
      {"school=%E5%8", "", false, 1},
      {"school=%FF%FE", "", false, 1},  // not UTF-8
      {"from=2026-02-28", "", true, 0},
      {"from=2026-02-30", "", false, 1},
      {"from=26-02-28", "", false, 1},
      {"from=2026-2-28x", "", false, 1},
      {"from=1969-12-31", "", false, 1},
      {"from=2026-03-02&to=2026-03-01", "", false, 1},
      {"dns=telecom", "", false, 0},
      {"dns=电信", "", false, 1},
      {"dns=Mobile", "", false, 1},
      {"exit=mixed", "", false, 1},
      {"mismatch=on", "", false, 1},
      {"cursor=AAAA", "", false, 1},
  };
  for (const ParseCase& c : cases) {
    const ParsedListQuery parsed = parseListQuery(c.query);
    EXPECT_EQ(parsed.query.filter.school, c.school) << c.query;
    EXPECT_EQ(parsed.query.filter.from.has_value(), c.hasFrom) << c.query;
    EXPECT_EQ(parsed.errors.size(), c.errors) << c.query;
  }
  // One byte over the limit drops the whole value; it is not cut to fit.
  const std::string tooLong = "school=" + std::string(kSchoolFilterMaxBytes + 1, 'a');
  EXPECT_EQ(parseListQuery(tooLong).query.filter.school, "");
  EXPECT_EQ(parseListQuery("dns=telecom").query.filter.dns,
            (DnsLine{DnsOutcome::line, Line::telecom}));
  EXPECT_EQ(parseListQuery("exit=unknown").query.filter.exit, ExitLineChoice{});
}

TEST(PageCursor, TamperedWordsAreRefused) {
  const PageCursor cursor{1'765'000'000'123'456, 42, CursorDirection::older};
  const std::string word = encodeCursor(cursor);
  // The untouched word must decode first, or the refusals below would prove nothing.
  ASSERT_EQ(decodeCursor(word), cursor);

  std::string otherForm = word;
  otherForm[0] = 'B';
  std::string standardAlphabet = word;
  // '+' is in the standard Base64 alphabet but not in the URL-safe one, and a query would read it
  // as a space.
  standardAlphabet[5] = '+';
  // The first six are damaged as text: empty, shortened, lengthened, padded, or with a character
  // replaced. The last four go through the encoder with values out of range: an id of 0 or below,
  // a time before 1970, and a direction that does not exist.
  const std::string refused[] = {
      "",
      word.substr(1),
      word + "A",
      word.substr(0, word.size() - 1) + "=",
      standardAlphabet,
      otherForm,
      encodeCursor({cursor.receivedAtMicros, 0, cursor.direction}),
      encodeCursor({cursor.receivedAtMicros, -42, cursor.direction}),
      encodeCursor({-1, cursor.id, cursor.direction}),
      encodeCursor({cursor.receivedAtMicros, cursor.id, static_cast<CursorDirection>(3)}),
  };
  for (const std::string& tampered : refused)
    EXPECT_EQ(decodeCursor(tampered), std::nullopt) << tampered;
}

TEST(ListQuery, StoreBounds) {
  RecordFilter filter;
  filter.from = year_month_day(year(2026), month(12), day(31));
  // The same day at both ends selects that whole day. The lower bound is its midnight and belongs
  // to the range; the upper is the next midnight and does not, 86,400 seconds later.
  filter.to = filter.from;
  EXPECT_EQ(receivedFromMicros(filter), 1'798'675'200'000'000);
  EXPECT_EQ(receivedBeforeMicros(filter), 1'798'761'600'000'000);  // 2027-01-01
  EXPECT_EQ(receivedFromMicros(RecordFilter{}), std::nullopt);
  // The text is to be found anywhere in the name, hence a % at both ends. A %, _ or backslash
  // typed by the user gets a backslash in front, so that 50% matches those characters and not
  // everything that starts with 50.
  EXPECT_EQ(schoolLikePattern("50%_a\\b"), "%50\\%\\_a\\\\b%");
}

}  // namespace
}  // namespace netcheck::collector
