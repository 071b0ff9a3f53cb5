#include "agent/server/exchange_limits.hpp"

#include <algorithm>

namespace netcheck {

std::chrono::milliseconds remaining(std::chrono::milliseconds limit,
                                    std::chrono::steady_clock::duration spent) {
  using std::chrono::milliseconds;
  if (limit.count() == 0) {
    return limit;  // none set
  }
  const auto left = limit - std::chrono::duration_cast<milliseconds>(spent);
  return std::max(left, milliseconds(1));
}

void ExchangeLimits::spend(std::chrono::steady_clock::duration spent) {
  timeout = remaining(timeout, spent);
  connectTimeout = remaining(connectTimeout, spent);
}

std::chrono::milliseconds ExchangeLimits::lookupLimit() const {
  const bool connectIsTighter =
      connectTimeout.count() > 0 && (timeout.count() == 0 || connectTimeout < timeout);
  return connectIsTighter ? connectTimeout : timeout;
}

}  // namespace netcheck
