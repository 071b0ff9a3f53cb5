#pragma once

// What both engines' rows share: the members in column order, and the time
// received as the integer the received_at column holds.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "collector/store/store.hpp"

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

}  // namespace netcheck::collector
