#pragma once

namespace netcheck::collector {

// Starts libsodium once for the process; false when it cannot start (no
// randomness source), in which case nothing of this folder works.
bool startSodium();

}  // namespace netcheck::collector
