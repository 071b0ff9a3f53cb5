#pragma once

#include <memory>

#include "collector/store/sql.hpp"
#include "collector/store/store.hpp"

namespace netcheck::collector {

// The store over two connections to a migrated database, whichever its
// engine: `writer` for the writer thread's batches of uploads alone,
// `reader` for everything else, one call at a time.
std::unique_ptr<Store> makeSqlStore(std::unique_ptr<SqlConnection> writer,
                                    std::unique_ptr<SqlConnection> reader);

}  // namespace netcheck::collector
