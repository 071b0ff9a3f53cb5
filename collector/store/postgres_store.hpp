#pragma once

#include <string>

#include "collector/store/store.hpp"

namespace netcheck::collector {

// openStore() for the PostgreSQL database that the "postgresql://" URL
// `url` names.
OpenResult openPostgresStore(const std::string& url, SchemaAccess access);

}  // namespace netcheck::collector
