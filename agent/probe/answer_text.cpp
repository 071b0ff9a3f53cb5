#include "agent/probe/answer_text.hpp"

#include "common/carrier.hpp"
#include "common/text.hpp"

namespace netcheck {

namespace {

// "addr (label)", `text` being the answer's text form.
std::string labelled(const IPAddress& answer, const std::string& text) {
  return text + " (" + answerCarrier(answer, text) + ")";
}

}  // namespace

std::string formatProbeAnswers(const std::vector<IPAddress>& answers) {
  std::vector<std::string> parts;
  for (const auto& answer : answers) {
    if (const auto v4 = asIPv4(answer))
      parts.push_back(labelled(answer, formatIPv4(*v4)));
  }
  if (parts.empty()) {
    for (const auto& answer : answers)
      parts.push_back(labelled(answer, formatIPAddress(answer)));
  }
  return join(parts, ", ");
}

std::string formatProbeFailure(std::string_view resolverError) {
  return "解析失败: " + std::string(resolverError);
}

}  // namespace netcheck
