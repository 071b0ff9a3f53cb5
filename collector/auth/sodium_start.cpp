#include "collector/auth/sodium_start.hpp"

#include <sodium.h>

namespace netcheck::collector {

bool startSodium() {
  // sodium_init is safe to call from several threads and more than once.
  static const bool started = sodium_init() >= 0;
  return started;
}

}  // namespace netcheck::collector
