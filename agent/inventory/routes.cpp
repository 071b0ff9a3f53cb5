#include "agent/inventory/routes.hpp"

#include "agent/inventory/command.hpp"

namespace netcheck {

namespace {

// netstat answers at once; a hung one must not hold the run up for ever.
constexpr std::chrono::seconds kTimeLimit{10};

}  // namespace

std::string getRoutes() {
  auto output = captureOutput("netstat", {"-rn", "-f", "inet"}, kTimeLimit);
  return output ? std::move(*output) : std::string("无法获取路由表");
}

}  // namespace netcheck
