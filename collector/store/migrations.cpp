#include "collector/store/migrations.hpp"

#include "collector/store/store.hpp"

namespace netcheck::collector {

// Both engines keep the same columns under the same names:
//   received_at  microseconds since the Unix epoch, UTC: an integer sorts and
//                indexes alike in both, and round-trips exactly
//   body         the request body as bytes (BLOB, bytea), whatever it holds
//   the members  text, one column each, named as in the record's JSON
const char* const kSchemaVersionTableSQLite =
    "CREATE TABLE IF NOT EXISTS schema_version ("
    " version INTEGER PRIMARY KEY,"
    " applied_at INTEGER NOT NULL)";
const char* const kSchemaVersionTablePostgreSQL =
    "CREATE TABLE IF NOT EXISTS schema_version ("
    " version integer PRIMARY KEY,"
    " applied_at timestamptz NOT NULL DEFAULT now())";

const std::vector<Migration>& migrations() {
  static const std::vector<Migration> all = {
      {1,
       {
           "CREATE TABLE uploads ("
           " id INTEGER PRIMARY KEY AUTOINCREMENT,"
           " received_at INTEGER NOT NULL,"
           " caller_address TEXT NOT NULL,"
           " host TEXT NOT NULL,"
           " body BLOB NOT NULL,"
           " school TEXT NOT NULL,"
           " local_ip TEXT NOT NULL,"
           " public_ip TEXT NOT NULL,"
           " configured_dns TEXT NOT NULL,"
           " interfaces_info TEXT NOT NULL,"
           " routes TEXT NOT NULL,"
           " outbound_if TEXT NOT NULL,"
           " c4_result TEXT NOT NULL)",
           "CREATE INDEX uploads_received_at ON uploads (received_at)",
           "CREATE INDEX uploads_school_received_at ON uploads (school, received_at)",
       },
       {
           "CREATE TABLE uploads ("
           " id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
           " received_at bigint NOT NULL,"
           " caller_address text NOT NULL,"
           " host text NOT NULL,"
           " body bytea NOT NULL,"
           " school text NOT NULL,"
           " local_ip text NOT NULL,"
           " public_ip text NOT NULL,"
           " configured_dns text NOT NULL,"
           " interfaces_info text NOT NULL,"
           " routes text NOT NULL,"
           " outbound_if text NOT NULL,"
           " c4_result text NOT NULL)",
           "CREATE INDEX uploads_received_at ON uploads (received_at)",
           "CREATE INDEX uploads_school_received_at ON uploads (school, received_at)",
       }},
  };
  return all;
}

int schemaVersion() {
  return migrations().back().version;
}

std::string schemaMismatch(int found) {
  const std::string ours = std::to_string(schemaVersion());
  if (found == 0) {
    return "the database has no schema yet, this collector's is version " + ours +
           ": run `netcheck-collector migrate`";
  }
  if (found < schemaVersion()) {
    return "the database's schema is version " + std::to_string(found) + ", this collector's is " +
           ours + ": run `netcheck-collector migrate`";
  }
  return upgradeRefusal(found);
}

std::string upgradeRefusal(int found) {
  if (found <= schemaVersion()) {
    return "";
  }
  return "the database's schema is version " + std::to_string(found) +
         ", newer than this collector's (" + std::to_string(schemaVersion()) +
         "): run a newer netcheck-collector";
}

}  // namespace netcheck::collector
