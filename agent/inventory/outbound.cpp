#include "agent/inventory/outbound.hpp"

namespace netcheck {

std::string getOutboundIP() {
  return {};
}  // TODO(inventory)

}  // namespace netcheck
