#include "agent/probe/carrier.hpp"

namespace netcheck {

std::string getIPISP(std::string_view) {
  return "未知";
}  // TODO(probe)

}  // namespace netcheck
