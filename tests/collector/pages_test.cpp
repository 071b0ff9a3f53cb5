/*
 * Renders each console page from made-up input and inspects the resulting HTML as text. A small
 * tag reader, expectOnlyOwnMarkup, walks the output and accepts only known tags and attributes, so
 * a value that slipped through as markup shows up as something foreign. Most inputs start from
 * hostileView, which fills a record's text fields with kHostile. The later tests look for exact
 * fragments instead: sort order, bar widths, links, cursors and the forms offered.
 */
#include "collector/console/pages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include "common/text.hpp"

namespace netcheck::collector {
namespace {

using std::chrono::system_clock;

// Text that would run a script, break out of an attribute, reorder the
// page or be no UTF-8, if any page let it through.
const std::string kHostile =
    "<script>alert(1)</script>\"><img src=x onerror=alert(2)>'\u202Egnp.exe\xFF";
// Holds no character that needs escaping, so expectOnlyOwnMarkup can compare the hidden field with
// it literally.
const std::string kToken = "csrf-token-of-the-session";

// The tags and attributes the pages are made of; anything else in the
// output came from a value.
const std::set<std::string> kTags = {
    "!doctype", "html", "head", "meta", "title", "style", "body",   "nav",   "main",   "h1",
    "h2",       "h3",   "p",    "a",    "form",  "input", "button", "label", "select", "option",
    "table",    "tr",   "th",   "td",   "pre",   "bdi",   "svg",    "rect",  "text"};
// Names are looked up after lower(), so entries must be lower case: "viewbox" stands for the
// viewBox of an SVG.
const std::set<std::string> kAttributes = {
    "lang",       "charset",  "href",    "method", "action",    "type",         "name",    "value",
    "class",      "selected", "checked", "xmlns",  "width",     "height",       "viewbox", "role",
    "aria-label", "x",        "y",       "fill",   "font-size", "autocomplete", "required"};

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes from 0x80 up would be where char is signed.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Reads `html` as tags and text: every tag and attribute must be the
// pages' own, every attribute value quoted, no text may hold > " or ', and
// every form that posts must carry the CSRF token first.
void expectOnlyOwnMarkup(const std::string& html) {
  // rfind with position 0 tests for a prefix. A failed ASSERT in this helper returns from the
  // helper only; the calling test carries on.
  ASSERT_EQ(html.rfind("<!DOCTYPE html>", 0), 0U);
  std::string_view rest = html;
  while (!rest.empty()) {
    // A length of 0 marks an invalid sequence. The assertion must stop the loop there, since
    // removing 0 bytes would repeat it forever.
    const std::size_t valid = utf8SequenceLength(rest);
    ASSERT_NE(valid, 0U) << "not UTF-8 at: " << rest.substr(0, 40);
    rest.remove_prefix(valid);
  }
  EXPECT_EQ(lower(html).find("<script"), std::string::npos);
  EXPECT_EQ(html.find("\u202E"), std::string::npos);

  std::size_t i = 0;
  // CSS may contain > and quotes, so the text check is off between <style> and </style>. A < is
  // still read as the start of a tag even there.
  bool inStyle = false;
  while (i < html.size()) {
    // Outside tags, a raw > or quote means that a value was written without escaping.
    if (html[i] != '<') {
      if (!inStyle) {
        EXPECT_EQ(std::string_view(">\"'").find(html[i]), std::string_view::npos)
            << "text holds markup at: " << html.substr(i > 40 ? i - 40 : 0, 80);
      }
      ++i;
      continue;
    }
    ++i;
    const bool closing = i < html.size() && html[i] == '/';
    if (closing)
      ++i;
    std::size_t end = i;
    while (end < html.size() &&
           (std::isalnum(static_cast<unsigned char>(html[end])) || html[end] == '!'))
      ++end;
    const std::string tag = lower(html.substr(i, end - i));
    // A stray < followed by a space or another symbol gives an empty name, which is not in the set
    // and fails here too.
    EXPECT_TRUE(kTags.count(tag)) << "tag <" << tag << ">";
    inStyle = tag == "style" && !closing;
    i = end;
    // Reads one attribute per round until the tag's >. For class="x", `end` stops at the equals
    // sign, the two characters =" are checked, `quote` finds the closing quote, and `i` moves just
    // past it.
    while (true) {
      while (i < html.size() && html[i] == ' ')
        ++i;
      // Ends the test on a tag that never closes, before html[i] is read past the last character.
      ASSERT_LT(i, html.size());
      if (html[i] == '>') {
        ++i;
        break;
      }
      end = i;
      while (end < html.size() &&
             (std::isalpha(static_cast<unsigned char>(html[end])) || html[end] == '-'))
        ++end;
      const std::string attribute = lower(html.substr(i, end - i));
      // The doctype's "html" is the one name accepted without a value.
      if (tag == "!doctype" && attribute == "html") {
        i = end;
        continue;
      }
      EXPECT_TRUE(kAttributes.count(attribute))
          << "attribute " << attribute << " of <" << tag << ">";
      // Must be fatal: without the opening quote there is no value to skip, and the loop would
      // have no sound place to go on from.
      ASSERT_EQ(html.compare(end, 2, "=\""), 0) << html.substr(i, 40);
      const std::size_t quote = html.find('"', end + 2);
      ASSERT_NE(quote, std::string::npos);
      // An unescaped double quote cannot show up here, as it ends the value early. What follows it
      // is then read as an attribute and fails the checks above in the next round.
      EXPECT_EQ(html.substr(end + 2, quote - end - 2).find_first_of("<>'"), std::string::npos);
      i = quote + 1;
    }
  }

  for (std::size_t form = html.find("<form method=\"post\""); form != std::string::npos;
       form = html.find("<form method=\"post\"", form + 1)) {
    // The first > after the form's start ends its tag, because the walk above has checked that
    // attribute values hold none. The CSRF field must begin at the very next character.
    const std::size_t input = html.find('>', form) + 1;
    const std::string field = "<input type=\"hidden\" name=\"csrf\" value=\"" + kToken + "\">";
    EXPECT_EQ(html.compare(input, field.size(), field), 0) << html.substr(form, 200);
  }
}

void expectHostileEscaped(const std::string& html) {
  expectOnlyOwnMarkup(html);
  // One complete escaped copy on the page is enough. It shows that the text was displayed and not
  // dropped, which the markup check alone would accept. The final byte 0xFF has to appear as
  // U+FFFD.
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;&quot;&gt;&lt;img src=x "
                      "onerror=alert(2)&gt;&#39;[U+202E]gnp.exe\uFFFD"),
            std::string::npos);
}

RecordView hostileView(std::int64_t id) {
  RecordView view;
  view.id = id;
  // The time grows with the id, one second each, so a higher id is also the newer record. Id 8
  // gives 1765000008 s, the value the cursor test expects in microseconds.
  view.receivedAt = system_clock::time_point(std::chrono::seconds(1'765'000'000 + id));
  view.callerAddress = kHostile;
  view.host = kHostile;
  view.record = {kHostile, kHostile, kHostile, kHostile, kHostile, kHostile, kHostile, kHostile};
  view.dns = DnsLine{DnsOutcome::line, Line::mobile};
  view.exit = Line::telecom;
  return view;
}

const PageFrame kFrame{kHostile, true, kToken};

TEST(Pages, HostileTextIsEscapedOnEveryPage) {
  OverviewInput overview;
  overview.pairs = {{DnsLine{DnsOutcome::line, Line::mobile}, Line::telecom, 3}};
  overview.schools = {{kHostile, 1, system_clock::time_point(), DnsLine{}, std::nullopt}};
  overview.lastUpload = system_clock::time_point();

  RecordListInput list;
  list.filter.school = kHostile;
  list.errors = {kHostile};
  list.rows = {hostileView(2), hostileView(1)};
  // Rows run from newest to oldest, so the cursor to older records is taken from the last one.
  list.older = cursorAt(list.rows.back(), CursorDirection::older);

  RecordPageInput record{hostileView(3), kHostile, kHostile, kHostile, {hostileView(1)}};
  // A second copy without an exit line, so that the page's branch for a missing line is checked
  // with the same text.
  RecordPageInput noExit = record;
  noExit.view.exit.reset();

  AccountsPageInput accounts{
      {{kHostile, true, std::nullopt}, {"viewer-" + kHostile, false, {}}}, kHostile, kHostile};

  const std::pair<const char*, Html> pages[] = {
      {"overview", renderOverview(kFrame, overview)},
      {"list", renderRecordList(kFrame, list)},
      {"record", renderRecord(kFrame, record)},
      {"record without exit line", renderRecord(kFrame, noExit)},
      {"login", renderLogin({kToken, kHostile, kHostile})},
      {"accounts", renderAccounts(kFrame, accounts)},
  };
  for (const auto& [name, page] : pages) {
    // Failures are reported at lines inside the shared helpers; the trace adds which page was
    // being checked.
    SCOPED_TRACE(name);
    expectHostileEscaped(page.text());
  }
}

TEST(Pages, LongNameEscapedWhole) {
  std::string name;
  while (name.size() < 64 * 1024)
    name += kHostile;
  RecordListInput list;
  RecordView view = hostileView(1);
  view.record.School = name;
  list.rows = {view};
  const std::string html = renderRecordList(kFrame, list).text();
  expectOnlyOwnMarkup(html);
  // The page must be longer than the name alone, so a name cut short on the way would be noticed.
  EXPECT_GT(html.size(), name.size());
}

TEST(Pages, OverviewPutsMismatchingSchoolsFirst) {
  const DnsLine mobile{DnsOutcome::line, Line::mobile};
  OverviewInput input;
  // The DNS line is mobile for three schools. 乙 (unicom) and 丁 (education) differ from it and come
  // first, in input order; 甲 agrees; 丙 has a default DnsLine, which does not count as a mismatch,
  // and comes last.
  input.schools = {{"学校甲", 1, {}, mobile, Line::mobile},
                   {"学校乙", 2, {}, mobile, Line::unicom},
                   {"学校丙", 3, {}, DnsLine{}, Line::unicom},
                   {"学校丁", 4, {}, mobile, Line::education}};
  // Widths scale to the largest count: 10 records give 400, 5 give 5/10 of that, 200, and 0 gives
  // a bar of width 0.
  input.pairs = {{mobile, Line::mobile, 10}, {mobile, Line::unicom, 5}, {mobile, std::nullopt, 0}};
  const std::string html = renderOverview(kFrame, input).text();
  expectOnlyOwnMarkup(html);
  const std::size_t order[] = {html.find("学校乙"), html.find("学校丁"), html.find("学校甲"),
                               html.find("学校丙")};
  // Needed beside is_sorted: a missing name gives npos, the largest value, which would still sort
  // correctly at the end.
  EXPECT_EQ(std::count(std::begin(order), std::end(order), std::string::npos), 0);
  EXPECT_TRUE(std::is_sorted(std::begin(order), std::end(order)));
  // lastUpload is left unset here, and the page then has to say that there are no records yet.
  EXPECT_NE(html.find("尚无记录"), std::string::npos);

  // One bar per pair, the longest for the most records, red where the lines
  // disagree; each count links to its records.
  EXPECT_NE(html.find("width=\"400\" height=\"16\" fill=\"#48c\""), std::string::npos);
  EXPECT_NE(html.find("width=\"200\" height=\"16\" fill=\"#c33\""), std::string::npos);
  EXPECT_NE(html.find("width=\"0\" height=\"16\""), std::string::npos);
  EXPECT_NE(html.find("href=\"/admin/records?dns=mobile&amp;exit=unicom\""), std::string::npos);

  // Every school listed: no count of the others; the mismatches' records
  // are a link away either way.
  EXPECT_EQ(html.find("此处列出"), std::string::npos);
  EXPECT_NE(html.find("href=\"/admin/records?mismatch=1\""), std::string::npos);
  // With more schools in total than the 4 listed, the page must state both numbers.
  input.schoolCount = 12345;
  EXPECT_NE(renderOverview(kFrame, input).text().find("共 12345 所学校，此处列出最近上传的 4 所。"),
            std::string::npos);
}

TEST(Pages, RecordListKeepsTheViewInEveryLink) {
  RecordListInput input;
  input.filter.school = "一中";
  input.filter.exit = ExitLineChoice{Line::unicom};
  input.filter.mismatchOnly = true;
  input.rows = {hostileView(9), hostileView(8)};
  input.newer = cursorAt(input.rows.front(), CursorDirection::newer);
  input.older = cursorAt(input.rows.back(), CursorDirection::older);
  const std::string html = renderRecordList(kFrame, input).text();
  // The filter as it appears inside an href: UTF-8 bytes percent-encoded (一 is E4 B8 80) and each
  // & written as &amp;.
  const std::string view = "school=%E4%B8%80%E4%B8%AD&amp;exit=unicom&amp;mismatch=1";
  EXPECT_NE(html.find("href=\"/admin/export.csv?" + view + "\""), std::string::npos);
  EXPECT_NE(html.find("href=\"/admin/export.jsonl?" + view + "\""), std::string::npos);
  // Lists run from newest to oldest, so "next page" carries the older cursor and "previous page"
  // the newer one.
  EXPECT_NE(html.find("href=\"/admin/records?" + view +
                      "&amp;cursor=" + encodeCursor(*input.older) + "\">下一页"),
            std::string::npos);
  EXPECT_NE(html.find("href=\"/admin/records?" + view +
                      "&amp;cursor=" + encodeCursor(*input.newer) + "\">上一页"),
            std::string::npos);
  EXPECT_NE(html.find("<option value=\"unicom\" selected=\"selected\">"), std::string::npos);
  EXPECT_NE(html.find("value=\"1\" checked=\"checked\""), std::string::npos);
  EXPECT_NE(html.find("value=\"一中\""), std::string::npos);
  EXPECT_NE(html.find("href=\"/admin/records/9\""), std::string::npos);

  // Feeds the link's query back through the parser, with plain & as a browser would send it after
  // decoding the attribute. Filter and cursor must survive the round trip.
  const ParsedListQuery next = parseListQuery(
      "school=%E4%B8%80%E4%B8%AD&exit=unicom&mismatch=1&cursor=" + encodeCursor(*input.older));
  EXPECT_EQ(next.query.filter, input.filter);
  // Built from the last row, id 8, with its time in microseconds.
  EXPECT_EQ(next.query.cursor, (PageCursor{1'765'000'008'000'000, 8, CursorDirection::older}));
}

TEST(Pages, RecordShowsBothLinesAndWhy) {
  RecordPageInput input;
  input.view = hostileView(5);
  input.view.record.School = "一中";
  input.view.record.Routes = "default 10.0.0.1 en0\n10.0.0.0/8 link#4 en0";
  input.view.record.C4Result = "112.0.0.139 (移动), 218.0.0.189 (电信)";
  // Only the DNS side is replaced; the exit line stays the telecom set by hostileView, which the
  // summary line below relies on.
  input.view.dns = DnsLine{DnsOutcome::mixed, std::nullopt};
  input.exitAddress = "203.0.113.9";
  input.exitListFile = "acl/telecom.conf";
  input.earlier = {hostileView(2)};
  const std::string html = renderRecord(kFrame, input).text();
  EXPECT_NE(html.find("<pre>default 10.0.0.1 en0\n10.0.0.0/8 link#4 en0</pre>"), std::string::npos);
  EXPECT_NE(html.find("DNS 线路: 混合; 出口线路: 电信"), std::string::npos);
  EXPECT_NE(html.find("<td>112.0.0.139</td><td><bdi>移动</bdi></td>"), std::string::npos);
  EXPECT_NE(html.find("<td>218.0.0.189</td><td><bdi>电信</bdi></td>"), std::string::npos);
  EXPECT_NE(html.find("acl/telecom.conf"), std::string::npos);
  EXPECT_NE(html.find("href=\"/admin/records/2\""), std::string::npos);

  // A result that reports a failed lookup has no address and line pairs to tabulate, so the page
  // must say so in words.
  input.view.record.C4Result = "解析失败: timeout";
  EXPECT_NE(renderRecord(kFrame, input).text().find("记为解析失败"), std::string::npos);
}

TEST(Pages, AccountsOffersNoDeleteOfOneself) {
  // The frame names the signed-in account, and "root" is also in the list. Only the other account
  // may appear as the target of a form.
  const PageFrame frame{"root", true, kToken};
  const AccountsPageInput input{{{"root", true, {}}, {"viewer1", false, {}}}, "", ""};
  const std::string html = renderAccounts(frame, input).text();
  expectOnlyOwnMarkup(html);
  EXPECT_NE(html.find("name=\"name\" value=\"viewer1\""), std::string::npos);
  EXPECT_EQ(html.find("name=\"name\" value=\"root\""), std::string::npos);
  // The navigation shows accounts to admins only.
  EXPECT_NE(html.find("href=\"/admin/accounts\""), std::string::npos);
  EXPECT_EQ(renderOverview({"v", false, kToken}, {}).text().find("href=\"/admin/accounts\""),
            std::string::npos);
}

}  // namespace
}  // namespace netcheck::collector
