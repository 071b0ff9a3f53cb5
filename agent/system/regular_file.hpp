#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace netcheck {

// The first `limit` bytes of the file at `path` (all of it when shorter),
// read only if it is a regular file. It is opened without blocking, so a
// FIFO without a writer fails at once, as do a device and a directory:
// none of them is a configuration file, and reading one could last for
// ever. nullopt when the path does not open so or a read fails.
std::optional<std::string> readRegularFile(const char* path, std::size_t limit);

}  // namespace netcheck
