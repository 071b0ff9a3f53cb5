#pragma once

// The schema's history, one numbered migration per version, each written for
// both engines side by side, and the operator's texts for a schema that does
// not fit this build.

#include <string>
#include <vector>

#include "collector/store/sql.hpp"

namespace netcheck::collector {

struct Migration {
  int version = 0;
  // The statements that take a database from version - 1 to `version`, run
  // in one transaction, in order.
  std::vector<const char*> sqlite;
  std::vector<const char*> postgresql;
  // Then, in the same transaction, what SQL alone cannot do (filling new
  // columns from the rows already there); false with `error` set on failure.
  bool (*fill)(SqlConnection& db, std::string& error) = nullptr;
};

// Counts the records of each pair of lines anew into line_pairs, which must
// be empty.
extern const char* const kCountLinePairs;

// Every migration, oldest first; the last one's version is schemaVersion().
const std::vector<Migration>& migrations();

// The table that records each applied version, created before the first
// migration runs.
extern const char* const kSchemaVersionTableSQLite;
extern const char* const kSchemaVersionTablePostgreSQL;

// Why a database whose schema is `found` (0: none) cannot be used as it is by
// this build; empty when it can.
std::string schemaMismatch(int found);

// Why `migrate` cannot bring a schema of version `found` to this build's:
// only a newer one; empty otherwise.
std::string upgradeRefusal(int found);

}  // namespace netcheck::collector
