#pragma once

// What both engines' rows share: the members in column order, and the time
// received as the integer the received_at column holds.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "collector/store/store.hpp"
#include "common/lines.hpp"
#include "common/record_lines.hpp"

namespace netcheck::collector {

// The record's members in the order of their columns (school .. c4_result).
inline std::array<std::string*, 8> members(ClientData& r) {
  return {&r.School,         &r.LocalIP, &r.PublicIP,   &r.ConfiguredDNS,
          &r.InterfacesInfo, &r.Routes,  &r.OutboundIF, &r.C4Result};
}
inline std::array<const std::string*, 8> members(const ClientData& r) {
  return {&r.School,         &r.LocalIP, &r.PublicIP,   &r.ConfiguredDNS,
          &r.InterfacesInfo, &r.Routes,  &r.OutboundIF, &r.C4Result};
}

// received_at: microseconds since the Unix epoch, UTC; finer parts are cut.
inline std::int64_t microsecondsSinceEpoch(Clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}
inline Clock::time_point timeFromMicroseconds(std::int64_t microseconds) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(microseconds)));
}

// The dns_line column: a line's index in kLines (0-3), then 4 unknown,
// 5 mixed, 6 failed; -1 only while a migration fills the column.
inline int dnsLineCode(const DnsLine& dns) {
  switch (dns.outcome) {
    case DnsOutcome::line:
      return static_cast<int>(*dns.line);
    case DnsOutcome::unknown:
      return 4;
    case DnsOutcome::mixed:
      return 5;
    case DnsOutcome::failed:
      break;
  }
  return 6;
}
inline DnsLine dnsLineOfCode(std::int64_t code) {
  if (code >= 0 && code < static_cast<std::int64_t>(kLines.size())) {
    return {DnsOutcome::line, static_cast<Line>(code)};
  }
  if (code == 4) {
    return {DnsOutcome::unknown, std::nullopt};
  }
  return {code == 5 ? DnsOutcome::mixed : DnsOutcome::failed, std::nullopt};
}

// The exit_line column: a line's index in kLines (0-3), or 4 for none.
inline int exitLineCode(std::optional<Line> exit) {
  return exit ? static_cast<int>(*exit) : 4;
}
inline std::optional<Line> exitLineOfCode(std::int64_t code) {
  if (code >= 0 && code < static_cast<std::int64_t>(kLines.size())) {
    return static_cast<Line>(code);
  }
  return std::nullopt;
}

}  // namespace netcheck::collector
