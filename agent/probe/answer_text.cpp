#include "agent/probe/answer_text.hpp"

#include "agent/base/text.hpp"
#include "agent/probe/carrier.hpp"

namespace netcheck {

namespace {

std::string labelled(const std::string& address) {
  return address + " (" + getIPISP(address) + ")";
}

}  // namespace

std::string formatProbeAnswers(const std::vector<IPAddress>& answers) {
  std::vector<std::string> parts;
  for (const auto& answer : answers) {
    if (const auto v4 = asIPv4(answer))
      parts.push_back(labelled(formatIPv4(*v4)));
  }
  if (parts.empty()) {
    for (const auto& answer : answers)
      parts.push_back(labelled(formatIPAddress(answer)));
  }
  return join(parts, ", ");
}

std::string formatProbeFailure(std::string_view resolverError) {
  return "解析失败: " + std::string(resolverError);
}

}  // namespace netcheck
