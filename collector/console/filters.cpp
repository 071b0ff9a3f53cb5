/*
 * Translates between the query string of the record list and a RecordFilter with an optional
 * PageCursor, in both directions. parseListQuery splits the string into pairs, decodes each value
 * and passes it to the parser for its key; a value that fails leaves its setting unset and adds an
 * error, and the rest still counts. formatListQuery writes the same words back, so each parser
 * here has a writer that must change with it: parseDay and formatDay, parseDnsWord and
 * dnsLineWord, decodeCursor and encodeCursor. The last functions turn a filter into time bounds
 * and a LIKE pattern for a query.
 */
#include "collector/console/filters.hpp"

#include <array>
#include <cstdio>
#include <utility>

#include "common/text.hpp"

namespace netcheck::collector {

namespace {

constexpr std::string_view kBase64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The cursor's bytes: a form number, the direction, the time and the id
// (big-endian).
constexpr std::uint8_t kCursorForm = 1;
// 1 + 1 + 8 + 8 bytes. Being a multiple of 3, it splits into six whole groups of four characters,
// so neither direction has to handle padding.
constexpr std::size_t kCursorBytes = 18;
constexpr std::size_t kCursorWordLength = 24;  // 18 bytes in base64url

void putBigEndian(std::array<std::uint8_t, kCursorBytes>& bytes, std::size_t at, std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  // The shift runs from 56 down to 0, putting the highest byte first; getBigEndian rebuilds the
  // value in the same order. Both work on the unsigned form, and the cast keeps the bits of a
  // negative number.
  for (std::size_t i = 0; i < 8; ++i)
    bytes[at + i] = static_cast<std::uint8_t>(u >> (56 - 8 * i));
}

std::int64_t getBigEndian(const std::array<std::uint8_t, kCursorBytes>& bytes, std::size_t at) {
  std::uint64_t u = 0;
  for (std::size_t i = 0; i < 8; ++i)
    u = u << 8 | bytes[at + i];
  return static_cast<std::int64_t>(u);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  // Lets percentDecode tell a bad digit from the valid value 0.
  return -1;
}

void percentEncode(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    // Where char is signed, a byte of 0x80 or more would be negative and index kHex out of bounds;
    // unsigned, 0xE5 gives 14 and 5, hence %E5.
    const auto u = static_cast<unsigned char>(c);
    // A space or a plus is not in this set, so they become %20 and %2B; percentDecode, which reads
    // a bare '+' as a space, then restores both exactly.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
}

// YYYY-MM-DD, a real day from 1970 on.
std::optional<std::chrono::year_month_day> parseDay(std::string_view text) {
  // The fixed length and dash positions make every index below valid, and rule out short forms
  // such as 2024-1-5.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-')
    return std::nullopt;
  int parts[3] = {0, 0, 0};
  const std::pair<std::size_t, std::size_t> spans[3] = {{0, 4}, {5, 2}, {8, 2}};
  for (int p = 0; p < 3; ++p) {
    for (std::size_t i = spans[p].first; i < spans[p].first + spans[p].second; ++i) {
      if (text[i] < '0' || text[i] > '9')
        return std::nullopt;
      parts[p] = parts[p] * 10 + (text[i] - '0');
    }
  }
  const std::chrono::year_month_day day{std::chrono::year(parts[0]),
                                        std::chrono::month(static_cast<unsigned>(parts[1])),
                                        std::chrono::day(static_cast<unsigned>(parts[2]))};
  // The digits alone may still name no real day: ok() refuses 2023-02-29 and month 13.
  if (!day.ok() || parts[0] < 1970)
    return std::nullopt;
  return day;
}

std::string formatDay(const std::chrono::year_month_day& day) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return text;
}

// The four words without a line of their own are handled after lineNamed has had its chance;
// nullopt means the word is none of them, which parseListQuery reports.
std::optional<DnsLine> parseDnsWord(std::string_view word) {
  if (const std::optional<Line> line = lineNamed(word))
    return DnsLine{DnsOutcome::line, line};
  if (word == "unknown")
    return DnsLine{DnsOutcome::unknown, std::nullopt};
  if (word == "mixed")
    return DnsLine{DnsOutcome::mixed, std::nullopt};
  if (word == "failed")
    return DnsLine{DnsOutcome::failed, std::nullopt};
  return std::nullopt;
}

std::optional<ExitLineChoice> parseExitWord(std::string_view word) {
  if (const std::optional<Line> line = lineNamed(word))
    return ExitLineChoice{line};
  // This is a set choice holding no line, which asks for records with an unknown exit. It differs
  // from nullopt, which means the word was not understood.
  if (word == "unknown")
    return ExitLineChoice{};
  return std::nullopt;
}

std::int64_t dayMicros(std::chrono::sys_days day) {
  return std::chrono::duration_cast<std::chrono::microseconds>(day.time_since_epoch()).count();
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else {
      // Both digits must lie inside the text: "%41" has size 3 and passes at i = 0, while "%4" is
      // refused.
      if (i + 2 >= text.size())
        return std::nullopt;
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0)
        return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      // Skips the two digits; the loop's own increment then steps over the '%'.
      i += 2;
    }
  }
  return out;
}

std::string encodeCursor(const PageCursor& cursor) {
  std::array<std::uint8_t, kCursorBytes> bytes{};
  bytes[0] = kCursorForm;
  bytes[1] = static_cast<std::uint8_t>(cursor.direction);
  putBigEndian(bytes, 2, cursor.receivedAtMicros);
  putBigEndian(bytes, 10, cursor.id);
  std::string word;
  for (std::size_t i = 0; i < kCursorBytes; i += 3) {
    // Three bytes form 24 bits, read as four 6-bit indexes from the top. The bytes 1, 1, 0 give 0,
    // 16, 4, 0, which is "AQEA".
    const std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16 |
                                static_cast<std::uint32_t>(bytes[i + 1]) << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6)
      word += kBase64UrlAlphabet[(group >> shift) & 0x3F];
  }
  return word;
}

std::optional<PageCursor> decodeCursor(std::string_view word) {
  if (word.size() != kCursorWordLength)
    return std::nullopt;
  std::array<std::uint8_t, kCursorBytes> bytes{};
  for (std::size_t i = 0; i < kCursorWordLength; i += 4) {
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const std::size_t value = kBase64UrlAlphabet.find(word[i + j]);
      if (value == std::string_view::npos)
        return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    // Four characters return to three bytes, so the character offset i maps to byte offset i / 4 *
    // 3: the group at 4 fills bytes 3 to 5.
    bytes[i / 4 * 3] = static_cast<std::uint8_t>(group >> 16);
    bytes[i / 4 * 3 + 1] = static_cast<std::uint8_t>(group >> 8);
    bytes[i / 4 * 3 + 2] = static_cast<std::uint8_t>(group);
  }
  // A change to the byte layout needs a new form number, so that words already bookmarked are
  // refused here instead of being misread.
  if (bytes[0] != kCursorForm)
    return std::nullopt;
  PageCursor cursor;
  if (bytes[1] == static_cast<std::uint8_t>(CursorDirection::older))
    cursor.direction = CursorDirection::older;
  else if (bytes[1] == static_cast<std::uint8_t>(CursorDirection::newer))
    cursor.direction = CursorDirection::newer;
  else
    return std::nullopt;
  cursor.receivedAtMicros = getBigEndian(bytes, 2);
  cursor.id = getBigEndian(bytes, 10);
  if (cursor.receivedAtMicros < 0 || cursor.id < 1)
    return std::nullopt;
  return cursor;
}

ParsedListQuery parseListQuery(std::string_view queryString) {
  ParsedListQuery parsed;
  RecordFilter& filter = parsed.query.filter;
  std::vector<std::string> seen;
  const auto drop = [&](std::string_view key, std::string_view why) {
    parsed.errors.push_back(std::string(why) + ": " + std::string(key));
  };
  while (!queryString.empty()) {
    const std::size_t amp = queryString.find('&');
    const std::string_view pair = queryString.substr(0, amp);
    // The rest is taken before any continue below, so each pass consumes one pair and the loop
    // ends.
    queryString = amp == std::string_view::npos ? std::string_view() : queryString.substr(amp + 1);
    if (pair.empty())
      continue;
    const std::size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    const std::string_view raw =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    static constexpr std::array<std::string_view, 7> kKeys{"school", "from",     "to",    "dns",
                                                           "exit",   "mismatch", "cursor"};
    bool known = false;
    for (const std::string_view k : kKeys)
      known = known || key == k;
    // Skipped before decoding, so a malformed escape in an unknown parameter raises no error.
    if (!known)
      continue;
    const std::optional<std::string> value = percentDecode(raw);
    if (!value) {
      drop(key, "参数编码无效");
      continue;
    }
    // Tested before the key is recorded, so a blank field does not count as a use: in
    // "dns=&dns=mixed" the second value is taken.
    if (value->empty())
      continue;
    bool repeated = false;
    for (const std::string& k : seen)
      repeated = repeated || k == key;
    if (repeated) {
      drop(key, "参数重复");
      continue;
    }
    // Recorded before the value is checked, so the first non-empty value that decodes uses up the
    // key even when it is bad; a later good one is reported as repeated.
    seen.emplace_back(key);
    if (key == "school") {
      if (value->size() > kSchoolFilterMaxBytes)
        drop(key, "学校名称过长");
      else if (!isValidUTF8(*value))
        drop(key, "学校名称不是有效的 UTF-8");
      else
        filter.school = *value;
    } else if (key == "from" || key == "to") {
      const std::optional<std::chrono::year_month_day> day = parseDay(*value);
      if (!day)
        drop(key, "日期无效 (应为 YYYY-MM-DD)");
      else
        (key == "from" ? filter.from : filter.to) = day;
    } else if (key == "dns") {
      filter.dns = parseDnsWord(*value);
      if (!filter.dns)
        drop(key, "DNS 线路无效");
    } else if (key == "exit") {
      filter.exit = parseExitWord(*value);
      if (!filter.exit)
        drop(key, "出口线路无效");
    } else if (key == "mismatch") {
      if (*value == "1")
        filter.mismatchOnly = true;
      else
        drop(key, "取值无效");
    } else {
      parsed.query.cursor = decodeCursor(*value);
      if (!parsed.query.cursor)
        drop(key, "翻页位置无效");
    }
  }
  // Checked after the loop because from and to may come in either order. Equal days pass, as a
  // range of one day; a reversed range loses both ends.
  if (filter.from && filter.to &&
      std::chrono::sys_days(*filter.from) > std::chrono::sys_days(*filter.to)) {
    filter.from.reset();
    filter.to.reset();
    drop("from, to", "起始日期晚于结束日期");
  }
  return parsed;
}

std::string formatListQuery(const RecordFilter& filter, const std::optional<PageCursor>& cursor) {
  std::string out;
  // Only the value is encoded; the keys passed below are plain letters that need no escaping.
  const auto add = [&](std::string_view key, std::string_view value) {
    if (!out.empty())
      out += '&';
    out += key;
    out += '=';
    percentEncode(out, value);
  };
  if (!filter.school.empty())
    add("school", filter.school);
  if (filter.from)
    add("from", formatDay(*filter.from));
  if (filter.to)
    add("to", formatDay(*filter.to));
  if (filter.dns)
    add("dns", dnsLineWord(*filter.dns));
  if (filter.exit)
    add("exit", exitLineWord(filter.exit->line));
  if (filter.mismatchOnly)
    add("mismatch", "1");
  if (cursor)
    add("cursor", encodeCursor(*cursor));
  return out;
}

std::string_view dnsLineWord(const DnsLine& dns) {
  switch (dns.outcome) {
    case DnsOutcome::line:
      // An outcome of line with no line set falls back to "unknown", which avoids reading an empty
      // optional.
      return dns.line ? lineInfo(*dns.line).name : "unknown";
    case DnsOutcome::unknown:
      return "unknown";
    case DnsOutcome::mixed:
      return "mixed";
    case DnsOutcome::failed:
      break;
  }
  return "failed";
}

std::string_view exitLineWord(std::optional<Line> exit) {
  return exit ? lineInfo(*exit).name : "unknown";
}

std::optional<std::int64_t> receivedFromMicros(const RecordFilter& filter) {
  if (!filter.from)
    return std::nullopt;
  return dayMicros(std::chrono::sys_days(*filter.from));
}

std::optional<std::int64_t> receivedBeforeMicros(const RecordFilter& filter) {
  if (!filter.to)
    return std::nullopt;
  // Midnight after the last day, to be compared with <. For to = 1970-01-01 this is 86400000000,
  // so that day's final microsecond is still included.
  return dayMicros(std::chrono::sys_days(*filter.to) + std::chrono::days(1));
}

std::string schoolLikePattern(std::string_view school) {
  std::string pattern = "%";
  for (const char c : school) {
    // The backslash is escaped too, or a typed one would act on the character after it. "5%_a"
    // becomes "%5\%\_a%"; an empty school gives "%%", which matches any text.
    if (c == '%' || c == '_' || c == '\\')
      pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

}  // namespace netcheck::collector
