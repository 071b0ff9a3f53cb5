#pragma once

#include <string>
#include <string_view>

#include "common/ip_address.hpp"

namespace netcheck {

// Line label of one probe answer: a label of common/lines.hpp's table
// ("移动", "电信", "联通", "教育网") or kUnknownLabel ("未知").
std::string getIPISP(std::string_view ipStr);

// getIPISP(text) for an answer already parsed, `text` being its text form:
// the address is not parsed again.
std::string answerLineLabel(const IPAddress& answer, std::string_view text);

}  // namespace netcheck
