/*
 * Looks lines up in kLines by label or by name, and stops the build if the table's order departs
 * from the enum.
 */
#include "common/lines.hpp"

namespace netcheck {

namespace {

// lineInfo uses the enum value as an index, so a row out of place would give another line's name
// and label.
constexpr bool inLineOrder() {
  for (std::size_t i = 0; i < kLines.size(); ++i) {
    if (static_cast<std::size_t>(kLines[i].line) != i)
      return false;
  }
  return true;
}
static_assert(inLineOrder(), "kLines is indexed by Line");

}  // namespace

std::optional<Line> lineLabelled(std::string_view label) {
  for (const auto& info : kLines) {
    if (info.label == label)
      return info.line;
  }
  return std::nullopt;
}

std::optional<Line> lineNamed(std::string_view name) {
  for (const auto& info : kLines) {
    if (info.name == name)
      return info.line;
  }
  return std::nullopt;
}

}  // namespace netcheck
