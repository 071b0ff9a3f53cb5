#pragma once

// One stored record as the console shows and exports it: what the store
// keeps of it, and its two lines as the server worked them out.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/client_data.hpp"
#include "common/lines.hpp"
#include "common/record_lines.hpp"

namespace netcheck::collector {

struct RecordView {
  std::int64_t id = 0;
  std::chrono::system_clock::time_point receivedAt;
  // The caller's address as the server saw it, and the Host header.
  std::string callerAddress;
  std::string host;
  ClientData record;
  DnsLine dns;
  std::optional<Line> exit;
};

// What the console shows for a DNS line: the line's label, 未知, 混合 (answers
// of several lines) or 解析失败.
std::string_view dnsLineLabel(const DnsLine& dns);

// "YYYY-MM-DD HH:MM:SS UTC", for the pages.
std::string formatTimeUtc(std::chrono::system_clock::time_point time);
// "YYYY-MM-DDTHH:MM:SS.uuuuuuZ", for the exports.
std::string formatTimeIso(std::chrono::system_clock::time_point time);

}  // namespace netcheck::collector
