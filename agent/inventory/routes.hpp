#pragma once

#include <string>

namespace netcheck {

// The IPv4 routing table exactly as `netstat -rn -f inet` (found through PATH)
// prints it, or "无法获取路由表" when netstat cannot be started, fails, dies by
// a signal, is still running after kRoutesTimeout or writes more than
// kRoutesMaxOutput (agent/base/limits.hpp).
std::string getRoutes();

}  // namespace netcheck
