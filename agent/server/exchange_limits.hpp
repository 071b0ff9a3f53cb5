#pragma once

#include <chrono>

namespace netcheck {

// What one request may still spend: zero for a limit that is not set.
struct ExchangeLimits {
  std::chrono::milliseconds timeout{0};         // the whole exchange
  std::chrono::milliseconds connectTimeout{0};  // setting up each connection

  // Takes time spent before the transfer off both limits.
  void spend(std::chrono::steady_clock::duration spent);

  // Looking the name up is part of connecting: the connect limit bounds it
  // when that is set and the tighter one; zero when neither is set.
  std::chrono::milliseconds lookupLimit() const;
};

// What is left of `limit` after `spent`: at least 1 ms, since zero would
// mean no limit at all; zero stays zero.
std::chrono::milliseconds remaining(std::chrono::milliseconds limit,
                                    std::chrono::steady_clock::duration spent);

}  // namespace netcheck
