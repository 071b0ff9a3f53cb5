#pragma once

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

// "解析失败: " followed by the resolver's own error text.
std::string formatProbeFailure(std::string_view resolverError);

}  // namespace netcheck
