#pragma once

// The carrier lines, written once. The answer labels, the probe zone's BIND
// views, ACL files and zone files, the operators' guide, the test bed and the
// benchmark's script all follow this table; tests/lines_table_test.cpp reads
// those files and names every place that disagrees with it.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/ip_address.hpp"

namespace netcheck {

// A carrier line, in view order: BIND tries the probe zone's views in this
// order and the first whose list holds an address takes it, and the exit
// lists are matched the same way.
enum class Line : std::uint8_t { mobile, telecom, unicom, education };

struct LineInfo {
  Line line;
  // ASCII name: the view "netcheck-NAME", its ACL acl/NAME.conf and its zone
  // file zones/probe.NAME.db.
  std::string_view name;
  // What the report shows after an answer of the line.
  std::string_view label;
  // The probe zone's answer on the line, recognised as the whole text.
  std::string_view marker;
};

inline constexpr std::array<LineInfo, 4> kLines{{
    {Line::mobile, "mobile", "移动", "112.0.0.139"},
    {Line::telecom, "telecom", "电信", "218.0.0.189"},
    {Line::unicom, "unicom", "联通", "221.0.0.130"},
    {Line::education, "education", "教育网", "166.111.0.61"},
}};

// The label of an answer that shows no line.
inline constexpr std::string_view kUnknownLabel = "未知";

// The view of resolvers in no list, and the zone's answer there: an address
// that is no marker, so the report labels it kUnknownLabel.
inline constexpr std::string_view kUnknownViewName = "unknown";
inline constexpr std::string_view kUnknownViewAnswer = "192.0.2.1";

// Rules tried before the markers. An answer inside this IPv4 range (the
// benchmarking range, which one line answers every name with) is that line's.
struct RangeRule {
  IPv4Bytes network;
  int prefixLength;
  Line line;
};
inline constexpr RangeRule kSyntheticRange{{198, 18, 0, 0}, 15, Line::mobile};

// An answer whose text holds `fragment` (lower case, anywhere) is `line`'s.
struct TextRule {
  std::string_view fragment;
  Line line;
};
inline constexpr std::array<TextRule, 2> kTextRules{{
    {"c612", Line::mobile},
    {"c613", Line::mobile},
}};

constexpr const LineInfo& lineInfo(Line line) {
  return kLines[static_cast<std::size_t>(line)];
}

// The label of `line`, or kUnknownLabel for none.
constexpr std::string_view lineLabel(std::optional<Line> line) {
  return line ? lineInfo(*line).label : kUnknownLabel;
}

// The line whose label is `label`; nullopt for kUnknownLabel and any other
// text.
std::optional<Line> lineLabelled(std::string_view label);

// The line whose ASCII name is `name`; nullopt for any other text.
std::optional<Line> lineNamed(std::string_view name);

}  // namespace netcheck
