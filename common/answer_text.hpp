#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip_address.hpp"

namespace netcheck {

// The probe line for the answers of one lookup, in the order given:
// "addr (label)" joined by ", ". IPv4 answers (IPv4-mapped ones included) are
// listed in dotted decimal; the others, in RFC 5952 form, only when no answer
// is IPv4. No answers give the empty text.
std::string formatProbeAnswers(const std::vector<IPAddress>& answers);

// What formatProbeFailure's text starts with.
inline constexpr std::string_view kProbeFailurePrefix = "解析失败: ";

// "解析失败: " followed by the resolver's own error text.
std::string formatProbeFailure(std::string_view resolverError);

// One "addr (label)" of a probe line.
struct LabelledAnswer {
  IPAddress address;
  std::string label;
};

// The answers of a probe line in formatProbeAnswers' form, in order: each an
// address literal, " (", a label holding no parenthesis or comma, ")", joined
// by ", ". The empty text gives no answers; any other form (a failure text,
// a stray space, an address that does not parse) gives nullopt. The label is
// taken as written, whichever text it is.
std::optional<std::vector<LabelledAnswer>> parseProbeAnswers(std::string_view text);

}  // namespace netcheck
