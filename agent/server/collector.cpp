#include "agent/server/collector.hpp"

#include <utility>

namespace netcheck {

Collector::Collector(std::string baseURL) : baseURL_(std::move(baseURL)) {}

std::string Collector::getPublicIP() {
  return {};
}  // TODO(server)

void Collector::upload(const ClientData&, std::ostream&) {}  // TODO(server)

}  // namespace netcheck
