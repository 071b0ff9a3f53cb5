#include "agent/inventory/routes.hpp"

#include "agent/base/limits.hpp"
#include "agent/system/command.hpp"

namespace netcheck {

namespace {

// netstat answers at once with a few kilobytes; a hung one must not hold the
// run up for ever, nor an endless one fill the memory.
constexpr CaptureLimits kLimits{.time = kRoutesTimeout, .outputBytes = kRoutesMaxOutput};

}  // namespace

std::string getRoutes() {
  auto output = captureOutput("netstat", {"-rn", "-f", "inet"}, kLimits);
  return output ? std::move(*output) : std::string("无法获取路由表");
}

}  // namespace netcheck
