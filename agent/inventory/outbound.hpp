#pragma once

#include <string>

namespace netcheck {

// The local IPv4 address the system would use to reach the internet, found by
// connecting (not sending on) a UDP socket; empty when there is no route.
std::string getOutboundIP();

}  // namespace netcheck
