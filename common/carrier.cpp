#include "common/carrier.hpp"

#include <optional>

#include "common/ip_address.hpp"
#include "common/lines.hpp"

namespace netcheck {

namespace {

bool inSyntheticRange(const IPAddress& address) {
  const auto v4 = asIPv4(address);
  if (!v4)
    return false;
  const auto& rule = kSyntheticRange;
  for (int bit = 0; bit < rule.prefixLength; ++bit) {
    const int mask = 0x80 >> (bit % 8);
    if (((*v4)[bit / 8] & mask) != (rule.network[bit / 8] & mask))
      return false;
  }
  return true;
}

// The line of `ipStr`, which is the address `parsed` or, when that is
// empty, no address at all. The rules first, then the markers as whole
// texts.
std::optional<Line> lineOf(const std::optional<IPAddress>& parsed, std::string_view ipStr) {
  if (parsed && inSyntheticRange(*parsed))
    return kSyntheticRange.line;
  for (const auto& rule : kTextRules) {
    if (ipStr.find(rule.fragment) != std::string_view::npos)
      return rule.line;
  }
  for (const auto& info : kLines) {
    if (ipStr == info.marker)
      return info.line;
  }
  return std::nullopt;
}

}  // namespace

std::string getIPISP(std::string_view ipStr) {
  return std::string(lineLabel(lineOf(parseIPAddress(ipStr), ipStr)));
}

std::string answerLineLabel(const IPAddress& answer, std::string_view text) {
  return std::string(lineLabel(lineOf(answer, text)));
}

}  // namespace netcheck
