#pragma once

#include <string>
#include <string_view>

namespace netcheck {

// Carrier label of one probe answer: "移动", "电信", "联通", "教育网" or "未知".
std::string getIPISP(std::string_view ipStr);

}  // namespace netcheck
