#pragma once

// The record list's view in its address: the filters and the page cursor
// read from a query string and written back into one, so that a view can be
// bookmarked or sent. A value that does not parse is dropped with an error
// for the page to show; nothing unchecked reaches the store.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/lines.hpp"
#include "common/record_lines.hpp"

namespace netcheck::collector {

// Records per page of the list.
inline constexpr std::size_t kRecordsPerPage = 50;
// The longest school filter taken, in bytes.
inline constexpr std::size_t kSchoolFilterMaxBytes = 1024;

// The exit line a filter asks for: one line, or none of them (unknown).
struct ExitLineChoice {
  std::optional<Line> line;
  bool operator==(const ExitLineChoice&) const = default;
};

// Which records the list and the exports show. Every member unset matches
// every record.
struct RecordFilter {
  // Part of the school's name, as typed (matched literally: see
  // schoolLikePattern). Empty: any school.
  std::string school;
  // First and last day received (UTC), both included.
  std::optional<std::chrono::year_month_day> from;
  std::optional<std::chrono::year_month_day> to;
  // The DNS line exactly (a line, or unknown, mixed, failed).
  std::optional<DnsLine> dns;
  std::optional<ExitLineChoice> exit;
  // Only records whose two lines are known and differ (see mismatch()).
  bool mismatchOnly = false;

  bool operator==(const RecordFilter&) const = default;
};

// Where a page of the list starts. The list runs newest first, by
// (received_at, id) descending. `older`: the records after this key in that
// order, i.e. (received_at, id) < key, the next page. `newer`: those before
// it, (received_at, id) > key, the previous page (fetch them ascending,
// kRecordsPerPage of them, and show them reversed).
enum class CursorDirection : std::uint8_t { older = 1, newer = 2 };

struct PageCursor {
  std::int64_t receivedAtMicros = 0;  // microseconds since the Unix epoch, UTC
  std::int64_t id = 0;
  CursorDirection direction = CursorDirection::older;
  bool operator==(const PageCursor&) const = default;
};

// The cursor as an opaque word for the address: base64url without padding.
std::string encodeCursor(const PageCursor& cursor);
// The cursor of a word encodeCursor wrote; nullopt for any other text (a
// wrong length or alphabet, a form or direction it never writes, a
// negative time, an id below 1).
std::optional<PageCursor> decodeCursor(std::string_view word);

struct ListQuery {
  RecordFilter filter;
  std::optional<PageCursor> cursor;
  bool operator==(const ListQuery&) const = default;
};

struct ParsedListQuery {
  ListQuery query;
  // One line each, in Chinese, naming the parameter whose value was dropped.
  std::vector<std::string> errors;
};

// The query string of a list or export address (without the "?"):
// school, from and to (YYYY-MM-DD), dns (mobile, telecom, unicom,
// education, unknown, mixed, failed), exit (a line's name or unknown),
// mismatch (1) and cursor. '+' and %XX decoded. An empty value is unset, as
// a form sends a field left blank; an unknown parameter is ignored; a bad or
// repeated value is dropped with an error, as is a range whose from is after
// its to.
ParsedListQuery parseListQuery(std::string_view queryString);

// A value of a query string or of a form body
// (application/x-www-form-urlencoded): '+' as a space and %XX decoded;
// nullopt for a '%' without two hex digits.
std::optional<std::string> percentDecode(std::string_view text);

// The query string (without "?") that parseListQuery reads back as the same
// filter and cursor: set members only, in a fixed order, percent-encoded.
std::string formatListQuery(const RecordFilter& filter,
                            const std::optional<PageCursor>& cursor = std::nullopt);

// The word of the DNS line or exit line in the address and the exports:
// the line's name, or unknown, mixed, failed.
std::string_view dnsLineWord(const DnsLine& dns);
std::string_view exitLineWord(std::optional<Line> exit);

// The received-time bounds of `filter` in microseconds since the epoch:
// from's first microsecond (included), and the first after to's day
// (excluded).
std::optional<std::int64_t> receivedFromMicros(const RecordFilter& filter);
std::optional<std::int64_t> receivedBeforeMicros(const RecordFilter& filter);

// The school filter as a LIKE pattern matching it anywhere, with '\' as
// the escape character (LIKE ... ESCAPE '\'): its own %, _ and \ escaped.
std::string schoolLikePattern(std::string_view school);

}  // namespace netcheck::collector
