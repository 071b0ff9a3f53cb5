/*
 * Writes a lookup's answers as one line of text and reads such a line back. The writer pairs each
 * address with the label answerLineLabel finds for its text, while the reader splits on the same
 * punctuation and does not check the label against the address.
 */
#include "common/answer_text.hpp"

#include "common/carrier.hpp"
#include "common/text.hpp"

namespace netcheck {

namespace {

// "addr (label)", `text` being the answer's text form.
std::string labelled(const IPAddress& answer, const std::string& text) {
  return text + " (" + answerLineLabel(answer, text) + ")";
}

}  // namespace

std::string formatProbeAnswers(const std::vector<IPAddress>& answers) {
  std::vector<std::string> parts;
  for (const auto& answer : answers) {
    if (const auto v4 = asIPv4(answer))
      parts.push_back(labelled(answer, formatIPv4(*v4)));
  }
  // Still empty when no answer was IPv4, so a single IPv4 answer is enough to keep the others out.
  if (parts.empty()) {
    for (const auto& answer : answers)
      parts.push_back(labelled(answer, formatIPAddress(answer)));
  }
  return join(parts, ", ");
}

std::string formatProbeFailure(std::string_view resolverError) {
  return std::string(kProbeFailurePrefix) + std::string(resolverError);
}

std::optional<std::vector<LabelledAnswer>> parseProbeAnswers(std::string_view text) {
  std::vector<LabelledAnswer> answers;
  while (!text.empty()) {
    const auto open = text.find(" (");
    if (open == std::string_view::npos)
      return std::nullopt;
    const auto close = text.find(')', open);
    if (close == std::string_view::npos)
      return std::nullopt;
    const auto address = parseIPAddress(text.substr(0, open));
    // With open at 9 and close at 17, the label is the 6 bytes starting at 11.
    const auto label = text.substr(open + 2, close - open - 2);
    if (!address || label.empty() || label.find_first_of("(,") != std::string_view::npos)
      return std::nullopt;
    answers.push_back({*address, std::string(label)});
    text.remove_prefix(close + 1);
    if (text.empty())
      break;
    // A separator with nothing after it is refused too, hence the size test.
    if (!text.starts_with(", ") || text.size() == 2)
      return std::nullopt;
    text.remove_prefix(2);
  }
  return answers;
}

}  // namespace netcheck
