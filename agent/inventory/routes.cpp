#include "agent/inventory/routes.hpp"

namespace netcheck {

std::string getRoutes() {
  return "无法获取路由表";
}  // TODO(inventory)

}  // namespace netcheck
