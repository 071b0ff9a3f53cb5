/*
 * Turns a record's DNS outcome and its time of receipt into the text shown to people or written to
 * exports. Both time formats share one split into UTC calendar and clock fields, so they cannot
 * differ on the date.
 */
#include "collector/console/record_view.hpp"

#include <cstdio>

namespace netcheck::collector {

namespace {

// The field types match the printf conversions of both formatters (%d, %u, %ld); change them
// together.
struct TimeParts {
  int year;
  unsigned month, day;
  long hours, minutes, seconds, micros;
};

TimeParts split(std::chrono::system_clock::time_point time) {
  const auto micros = std::chrono::floor<std::chrono::microseconds>(time);
  const auto day = std::chrono::floor<std::chrono::days>(micros);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(micros - day);
  return {static_cast<int>(date.year()),
          static_cast<unsigned>(date.month()),
          static_cast<unsigned>(date.day()),
          static_cast<long>(clock.hours().count()),
          static_cast<long>(clock.minutes().count()),
          static_cast<long>(clock.seconds().count()),
          static_cast<long>(clock.subseconds().count())};
}

}  // namespace

std::string_view dnsLineLabel(const DnsLine& dns) {
  switch (dns.outcome) {
    case DnsOutcome::line:
      return lineLabel(dns.line);
    case DnsOutcome::unknown:
      return kUnknownLabel;
    case DnsOutcome::mixed:
      return "混合";
    case DnsOutcome::failed:
      break;
  }
  return "解析失败";
}

// Fractions of a second are cut off, not rounded: 23:59:59.999999 shows as 23:59:59.
std::string formatTimeUtc(std::chrono::system_clock::time_point time) {
  const TimeParts t = split(time);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld:%02ld UTC", t.year, t.month, t.day,
                t.hours, t.minutes, t.seconds);
  return text;
}

std::string formatTimeIso(std::chrono::system_clock::time_point time) {
  const TimeParts t = split(time);
  char text[48];
  // The padding to six digits matters: 42 microseconds must read .000042, not .42.
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%06ldZ", t.year, t.month,
                t.day, t.hours, t.minutes, t.seconds, t.micros);
  return text;
}

}  // namespace netcheck::collector
