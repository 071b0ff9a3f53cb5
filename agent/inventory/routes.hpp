#pragma once

#include <string>

namespace netcheck {

// The IPv4 routing table as netstat prints it, or "无法获取路由表".
std::string getRoutes();

}  // namespace netcheck
