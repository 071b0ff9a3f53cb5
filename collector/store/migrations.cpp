#include "collector/store/migrations.hpp"

#include "collector/store/row.hpp"
#include "collector/store/store.hpp"

namespace netcheck::collector {

const char* const kCountLinePairs =
    "INSERT INTO line_pairs (dns_line, exit_line, records)"
    " SELECT dns_line, exit_line, count(*) FROM uploads GROUP BY dns_line, exit_line";

namespace {

// Rows filled per statement while migrating.
constexpr std::int64_t kFillRows = 1000;

// Version 2: each record's DNS line, worked out from its probe result, then
// the records of each pair of lines.
bool fillDnsLines(SqlConnection& db, std::string& error) {
  for (;;) {
    std::vector<std::pair<std::int64_t, int>> lines;
    const bool read =
        db.run("SELECT id, c4_result FROM uploads WHERE dns_line = -1 ORDER BY id LIMIT $1",
               {SqlValue::of(kFillRows)}, [&](const SqlRow& row) {
                 lines.emplace_back(row.integer(0), dnsLineCode(dnsLine(row.text(1))));
                 return true;
               });
    if (!read) {
      error = db.error();
      return false;
    }
    if (lines.empty()) {
      if (!db.run(kCountLinePairs, {})) {
        error = db.error();
        return false;
      }
      return true;
    }
    for (const auto& [id, code] : lines) {
      if (!db.run("UPDATE uploads SET dns_line = $1 WHERE id = $2",
                  {SqlValue::of(std::int64_t{code}), SqlValue::of(id)})) {
        error = db.error();
        return false;
      }
    }
  }
}

}  // namespace

// Both engines keep the same columns under the same names:
//   received_at  microseconds since the Unix epoch, UTC: an integer sorts and
//                indexes alike in both, and round-trips exactly
//   body         the request body as bytes (BLOB, bytea), whatever it holds
//   the members  text, one column each, named as in the record's JSON
// and since version 2, for the console's lists and counts:
//   dns_line     the record's DNS line as dnsLineCode gives it, worked out
//                once: it depends on the record alone
//   exit_line, mismatch, exit_generation
//                the exit line (exitLineCode) and whether the two lines
//                disagree, under the exit lists named exit_generation: a
//                cache, rewritten when the lists change, so that filters and
//                counts by them are index lookups over a million records
//                rather than a lookup in the lists per record per query
//   schools      each school's latest record, kept at every insert, so that
//                the overview reads a row per school it lists (since version
//                3 with the latest record's DNS line and caller address, so
//                that it reads no record, and indexed by the latest upload)
//                and the school filter looks for the names there, then for
//                their records by index
//   line_pairs   the number of records of each (dns_line, exit_line) pair,
//                kept at every insert, relabelling and purge, so that the
//                overview's counts are a few rows rather than a scan
//   accounts, sessions
//                the console's accounts (role "admin" or "viewer", the
//                Argon2id hash) and their sessions (the token's hash alone)
//   login_failures
//                failed logins per key (account name, caller address), for
//                the throttle of every collector on the database
// Version 3 adds an index of the mismatches per DNS line and one per exit
// line, so that a mismatch filter with either line reads those mismatches
// alone, rather than every record of the line (or, when none can match,
// every one of them) to find them.
// Times are microseconds since the Unix epoch, as received_at.
const char* const kSchemaVersionTableSQLite =
    "CREATE TABLE IF NOT EXISTS schema_version ("
    " version INTEGER PRIMARY KEY,"
    " applied_at INTEGER NOT NULL)";
const char* const kSchemaVersionTablePostgreSQL =
    "CREATE TABLE IF NOT EXISTS schema_version ("
    " version integer PRIMARY KEY,"
    " applied_at timestamptz NOT NULL DEFAULT now())";

namespace {
// Each school's latest record, from the rows there are.
// Each school's latest record's DNS line and caller address, from the
// record (both engines take UPDATE ... FROM).
constexpr const char* kFillSchoolsLatest =
    "UPDATE schools SET latest_dns_line = u.dns_line, latest_caller_address = u.caller_address"
    " FROM uploads u WHERE u.id = schools.latest_id";
constexpr const char* kFillSchools =
    "INSERT INTO schools (name, latest_id, latest_received_at)"
    " SELECT school, id, received_at FROM (SELECT school, id, received_at, row_number() OVER"
    " (PARTITION BY school ORDER BY received_at DESC, id DESC) AS n FROM uploads) AS ranked"
    " WHERE n = 1";
}  // namespace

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
      {2,
       {
           "ALTER TABLE uploads ADD COLUMN dns_line INTEGER NOT NULL DEFAULT -1",
           "ALTER TABLE uploads ADD COLUMN exit_line INTEGER NOT NULL DEFAULT 4",
           "ALTER TABLE uploads ADD COLUMN mismatch INTEGER NOT NULL DEFAULT 0",
           "ALTER TABLE uploads ADD COLUMN exit_generation TEXT NOT NULL DEFAULT ''",
           "DROP INDEX uploads_received_at",
           "DROP INDEX uploads_school_received_at",
           "CREATE INDEX uploads_newest ON uploads (received_at, id)",
           "CREATE INDEX uploads_school_newest ON uploads (school, received_at, id)",
           "CREATE INDEX uploads_dns_newest ON uploads (dns_line, received_at, id)",
           "CREATE INDEX uploads_exit_newest ON uploads (exit_line, received_at, id)",
           "CREATE INDEX uploads_lines ON uploads (dns_line, exit_line, received_at, id)",
           "CREATE INDEX uploads_mismatch_newest ON uploads (received_at, id) WHERE mismatch = 1",
           "CREATE TABLE schools ("
           " name TEXT PRIMARY KEY,"
           " latest_id INTEGER NOT NULL,"
           " latest_received_at INTEGER NOT NULL)",
           kFillSchools,
           "CREATE TABLE line_pairs ("
           " dns_line INTEGER NOT NULL,"
           " exit_line INTEGER NOT NULL,"
           " records INTEGER NOT NULL,"
           " PRIMARY KEY (dns_line, exit_line))",
           "CREATE TABLE accounts ("
           " id INTEGER PRIMARY KEY AUTOINCREMENT,"
           " name TEXT NOT NULL UNIQUE,"
           " role TEXT NOT NULL CHECK (role IN ('admin', 'viewer')),"
           " password_hash TEXT NOT NULL,"
           " created_at INTEGER NOT NULL,"
           " updated_at INTEGER NOT NULL,"
           " disabled INTEGER NOT NULL DEFAULT 0,"
           " last_login_at INTEGER)",
           "CREATE TABLE sessions ("
           " token_hash TEXT PRIMARY KEY,"
           " account_id INTEGER NOT NULL REFERENCES accounts (id),"
           " created_at INTEGER NOT NULL,"
           " last_seen_at INTEGER NOT NULL,"
           " expires_at INTEGER NOT NULL,"
           " revoked INTEGER NOT NULL DEFAULT 0)",
           "CREATE INDEX sessions_account ON sessions (account_id)",
           "CREATE TABLE login_failures ("
           " key TEXT PRIMARY KEY,"
           " failures INTEGER NOT NULL,"
           " last_failure_at INTEGER NOT NULL)",
       },
       {
           "ALTER TABLE uploads ADD COLUMN dns_line integer NOT NULL DEFAULT -1",
           "ALTER TABLE uploads ADD COLUMN exit_line integer NOT NULL DEFAULT 4",
           "ALTER TABLE uploads ADD COLUMN mismatch integer NOT NULL DEFAULT 0",
           "ALTER TABLE uploads ADD COLUMN exit_generation text NOT NULL DEFAULT ''",
           "DROP INDEX uploads_received_at",
           "DROP INDEX uploads_school_received_at",
           "CREATE INDEX uploads_newest ON uploads (received_at, id)",
           "CREATE INDEX uploads_school_newest ON uploads (school, received_at, id)",
           "CREATE INDEX uploads_dns_newest ON uploads (dns_line, received_at, id)",
           "CREATE INDEX uploads_exit_newest ON uploads (exit_line, received_at, id)",
           "CREATE INDEX uploads_lines ON uploads (dns_line, exit_line, received_at, id)",
           "CREATE INDEX uploads_mismatch_newest ON uploads (received_at, id) WHERE mismatch = 1",
           "CREATE TABLE schools ("
           " name text PRIMARY KEY,"
           " latest_id bigint NOT NULL,"
           " latest_received_at bigint NOT NULL)",
           kFillSchools,
           "CREATE TABLE line_pairs ("
           " dns_line integer NOT NULL,"
           " exit_line integer NOT NULL,"
           " records bigint NOT NULL,"
           " PRIMARY KEY (dns_line, exit_line))",
           "CREATE TABLE accounts ("
           " id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
           " name text NOT NULL UNIQUE,"
           " role text NOT NULL CHECK (role IN ('admin', 'viewer')),"
           " password_hash text NOT NULL,"
           " created_at bigint NOT NULL,"
           " updated_at bigint NOT NULL,"
           " disabled integer NOT NULL DEFAULT 0,"
           " last_login_at bigint)",
           "CREATE TABLE sessions ("
           " token_hash text PRIMARY KEY,"
           " account_id bigint NOT NULL REFERENCES accounts (id),"
           " created_at bigint NOT NULL,"
           " last_seen_at bigint NOT NULL,"
           " expires_at bigint NOT NULL,"
           " revoked integer NOT NULL DEFAULT 0)",
           "CREATE INDEX sessions_account ON sessions (account_id)",
           "CREATE TABLE login_failures ("
           " key text PRIMARY KEY,"
           " failures bigint NOT NULL,"
           " last_failure_at bigint NOT NULL)",
       },
       fillDnsLines},
      {3,
       {
           "CREATE INDEX uploads_mismatch_dns_newest ON uploads (dns_line, received_at, id)"
           " WHERE mismatch = 1",
           "CREATE INDEX uploads_mismatch_exit_newest ON uploads (exit_line, received_at, id)"
           " WHERE mismatch = 1",
           "ALTER TABLE schools ADD COLUMN latest_dns_line INTEGER NOT NULL DEFAULT -1",
           "ALTER TABLE schools ADD COLUMN latest_caller_address TEXT NOT NULL DEFAULT ''",
           kFillSchoolsLatest,
           "CREATE INDEX schools_newest ON schools (latest_received_at, latest_id)",
       },
       {
           "CREATE INDEX uploads_mismatch_dns_newest ON uploads (dns_line, received_at, id)"
           " WHERE mismatch = 1",
           "CREATE INDEX uploads_mismatch_exit_newest ON uploads (exit_line, received_at, id)"
           " WHERE mismatch = 1",
           "ALTER TABLE schools ADD COLUMN latest_dns_line integer NOT NULL DEFAULT -1",
           "ALTER TABLE schools ADD COLUMN latest_caller_address text NOT NULL DEFAULT ''",
           kFillSchoolsLatest,
           "CREATE INDEX schools_newest ON schools (latest_received_at, latest_id)",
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
