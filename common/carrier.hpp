#pragma once

#include <string>
#include <string_view>

#include "common/ip_address.hpp"

namespace netcheck {

// Carrier label of one probe answer: "移动", "电信", "联通", "教育网" or "未知".
std::string getIPISP(std::string_view ipStr);

// getIPISP(text) for an answer already parsed, `text` being its text form:
// the address is not parsed again.
std::string answerCarrier(const IPAddress& answer, std::string_view text);

}  // namespace netcheck
