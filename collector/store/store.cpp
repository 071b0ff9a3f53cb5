/*
 * Picks the database engine from the location's prefix, and gives callers a blocking form of the
 * asynchronous submit.
 */
#include "collector/store/store.hpp"

#include <future>
#include <utility>

#include "collector/store/postgres_store.hpp"
#include "collector/store/sqlite_store.hpp"

namespace netcheck::collector {

PutStatus Store::put(Upload upload) {
  auto outcome = std::make_shared<std::promise<PutStatus>>();
  auto future = outcome->get_future();
  // The callback shares the promise, so it stays alive while set_value finishes, even if put has
  // already returned.
  submit(std::move(upload), [outcome](PutStatus status) { outcome->set_value(status); });
  return future.get();
}

OpenResult openStore(std::string_view location, SchemaAccess access) {
  if (location.starts_with("postgresql://") || location.starts_with("postgres://")) {
    return openPostgresStore(std::string(location), access);
  }
  if (location.empty()) {
    return {nullptr, "no database given", 0};
  }
  return openSQLiteStore(std::string(location), access);
}

}  // namespace netcheck::collector
