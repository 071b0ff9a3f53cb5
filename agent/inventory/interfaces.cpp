#include "agent/inventory/interfaces.hpp"

namespace netcheck {

InterfacesInfo getInterfacesInfo() {
  return {};
}  // TODO(inventory)

}  // namespace netcheck
