#include "common/carrier.hpp"

#include <array>
#include <optional>
#include <utility>

#include "common/ip_address.hpp"

namespace netcheck {

namespace {

// Probe answers inside 198.18.0.0/15 (the benchmarking range) come from a
// line that answers every name with a synthetic address.
bool inFakeNet(const IPAddress& address) {
  const auto v4 = asIPv4(address);
  return v4 && (*v4)[0] == 198 && ((*v4)[1] & 0xfe) == 18;
}

// The probe zone's marker addresses, compared as whole texts.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kMarkers{{
    {"112.0.0.139", "移动"},
    {"218.0.0.189", "电信"},
    {"221.0.0.130", "联通"},
    {"166.111.0.61", "教育网"},
}};

// The label of `ipStr`, which is the address `parsed` or, when that is
// empty, no address at all.
std::string labelFor(const std::optional<IPAddress>& parsed, std::string_view ipStr) {
  if (parsed && inFakeNet(*parsed))
    return "移动";
  if (ipStr.find("c612") != std::string_view::npos || ipStr.find("c613") != std::string_view::npos)
    return "移动";
  for (const auto& [address, label] : kMarkers) {
    if (ipStr == address)
      return std::string(label);
  }
  return "未知";
}

}  // namespace

std::string getIPISP(std::string_view ipStr) {
  return labelFor(parseIPAddress(ipStr), ipStr);
}

std::string answerCarrier(const IPAddress& answer, std::string_view text) {
  return labelFor(answer, text);
}

}  // namespace netcheck
