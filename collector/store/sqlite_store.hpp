#pragma once

#include <string>

#include "collector/store/store.hpp"

namespace netcheck::collector {

// openStore() for the SQLite database file at `path`.
OpenResult openSQLiteStore(const std::string& path, SchemaAccess access);

}  // namespace netcheck::collector
