/*
 * Opens a SQLite database file, upgrades or checks its schema, and hands a writing and a reading
 * connection to the shared SQL store. The writer is opened first and settles the schema; the
 * reader follows once the version is accepted. SQLiteConnection turns the store's
 * numbered-parameter queries into SQLite calls and keeps prepared statements by their text.
 * Handles and statements are held by owning pointers, so an early return releases them.
 * Connections are opened without SQLite's own mutex and take no lock here, so one must not be used
 * by two threads at once.
 */
#include "collector/store/sqlite_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collector/store/migrations.hpp"
#include "collector/store/sql_store.hpp"

namespace netcheck::collector {
namespace {

struct CloseDatabase {
  // Unlike sqlite3_close, this form accepts a handle with statements still open and frees it when
  // the last one is finalized.
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

std::string errorOf(sqlite3* db) {
  return sqlite3_errmsg(db);
}

// Runs statements that return no rows; false on failure.
bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
      SQLITE_OK) {
    return nullptr;
  }
  return Statement(statement);
}

// Ends a transaction that failed; SQLite may have rolled it back already.
void rollbackOpen(sqlite3* db) {
  // Autocommit is off exactly while a transaction is open; a ROLLBACK outside one would itself be
  // an error.
  if (sqlite3_get_autocommit(db) == 0) {
    exec(db, "ROLLBACK");
  }
}

std::string columnBytes(sqlite3_stmt* statement, int column) {
  // The value is copied because SQLite's pointer dies with the next step or reset. NULL and
  // zero-length values both give a null pointer, hence an empty string.
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
  const int size = sqlite3_column_bytes(statement, column);
  return bytes == nullptr ? std::string() : std::string(bytes, static_cast<std::size_t>(size));
}

// Opens `path` with the settings every connection of the store has: WAL,
// a sync on every commit, a bounded wait for other connections' locks.
// `create` makes a missing file, readable by its owner alone.
Database connect(const std::string& path, bool create, std::string& error) {
  if (create) {
    // Created here because SQLite would apply its own, wider default mode. An empty file is a
    // valid empty database, and SQLite gives the WAL files the mode of the database file.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      error = "cannot create " + path + ": " + std::strerror(errno);
      return nullptr;
    }
    ::close(fd);
  }
  sqlite3* raw = nullptr;
  const int opened =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Owned before the result is checked, since a failed open usually still yields a handle that
  // must be closed; it is null when SQLite could not allocate one.
  Database db(raw);
  if (opened != SQLITE_OK) {
    error = "cannot open " + path + ": " + (db ? errorOf(db.get()) : sqlite3_errstr(opened));
    return nullptr;
  }
  sqlite3_extended_result_codes(db.get(), 1);
  // Set before the journal mode, whose change may itself have to wait for a lock.
  sqlite3_busy_timeout(db.get(),
                       static_cast<int>(std::chrono::milliseconds(kDatabaseBusyTimeout).count()));
  Statement mode = prepare(db.get(), "PRAGMA journal_mode=WAL");
  if (!mode || sqlite3_step(mode.get()) != SQLITE_ROW || columnBytes(mode.get(), 0) != "wal") {
    error = "cannot use " + path + " in WAL mode: " + errorOf(db.get());
    return nullptr;
  }
  mode.reset();
  // In WAL mode NORMAL would not sync at each commit, and PutStatus::stored promises that a commit
  // survives a power cut. The setting belongs to the connection, not the file, so it is made at
  // every open.
  if (!exec(db.get(), "PRAGMA synchronous=FULL")) {
    error = "cannot set up " + path + ": " + errorOf(db.get());
    return nullptr;
  }
  return db;
}

// One connection as the store's queries use it. Its statements are
// prepared once and kept.
class SQLiteConnection final : public SqlConnection {
 public:
  // Borrows the handle: owned_ stays empty, and the caller must keep `db` open longer than this
  // object.
  explicit SQLiteConnection(sqlite3* db) : db_(db) {}
  explicit SQLiteConnection(Database owned) : owned_(std::move(owned)), db_(owned_.get()) {}

  bool run(const std::string& sql, const std::vector<SqlValue>& params, const SqlRowVisit& row,
           bool /*stream*/) override {
    sqlite3_stmt* statement = prepared(sql);
    if (statement == nullptr) {
      return false;
    }
    // Unbinds and resets whatever the run ends with.
    const std::unique_ptr<sqlite3_stmt, void (*)(sqlite3_stmt*)> done(statement,
                                                                      [](sqlite3_stmt* s) {
                                                                        // Without the reset, a SELECT stopped early would
                                                                        // keep its read transaction open, and the
                                                                        // statement's next binds would be refused.
                                                                        sqlite3_reset(s);
                                                                        // Bindings outlast a reset, and these point into the
                                                                        // caller's `params`.
                                                                        sqlite3_clear_bindings(s);
                                                                      });
    for (std::size_t i = 0; i < params.size(); ++i) {
      // Piece by piece: GCC 12 at -O3 takes "$" + a number for an
      // overlapping copy.
      std::string name = "$";
      name += std::to_string(i + 1);
      // SQLite numbers named parameters by first appearance: in "$2 ... $1", $2 has index 1.
      // Looking the name up puts params[0] at $1 wherever it stands. Index 0 means the query does
      // not mention that value, which is skipped.
      const int index = sqlite3_bind_parameter_index(statement, name.c_str());
      if (index == 0) {
        continue;
      }
      const SqlValue& value = params[i];
      // SQLITE_STATIC makes no copy, so `params` must stay unchanged until the run ends. An empty
      // string is bound as an empty value, not NULL, because its data pointer is not null.
      const int bound = value.kind == SqlValue::Kind::integer
                            ? sqlite3_bind_int64(statement, index, value.integer)
                        : value.kind == SqlValue::Kind::text
                            ? sqlite3_bind_text(statement, index, value.text.data(),
                                                static_cast<int>(value.text.size()), SQLITE_STATIC)
                            : sqlite3_bind_blob(statement, index, value.text.data(),
                                                static_cast<int>(value.text.size()), SQLITE_STATIC);
      if (bound != SQLITE_OK) {
        return false;
      }
    }
    const Row reader(statement);
    for (;;) {
      const int step = sqlite3_step(statement);
      if (step == SQLITE_DONE) {
        return true;
      }
      if (step != SQLITE_ROW) {
        return false;
      }
      // A visitor that returns false ends the run early, which counts as success; with no visitor
      // the rows are stepped through and dropped.
      if (row && !row(reader)) {
        return true;
      }
    }
  }

  // Counts the rows of the latest INSERT, UPDATE or DELETE, so read it before the next one runs.
  std::int64_t changes() const override { return sqlite3_changes64(db_); }
  // Takes the write lock at once, waiting up to the busy timeout. A plain BEGIN that read first
  // could fail without waiting when it came to write.
  bool begin() override { return exec(db_, "BEGIN IMMEDIATE"); }
  bool commit() override { return exec(db_, "COMMIT"); }
  void rollback() override { rollbackOpen(db_); }
  std::string error() const override { return errorOf(db_); }
  const char* likeIgnoringCase() const override { return "LIKE"; }

 private:
  class Row final : public SqlRow {
   public:
    explicit Row(sqlite3_stmt* statement) : statement_(statement) {}
    bool isNull(int column) const override {
      return sqlite3_column_type(statement_, column) == SQLITE_NULL;
    }
    std::int64_t integer(int column) const override {
      return sqlite3_column_int64(statement_, column);
    }
    std::string text(int column) const override { return columnBytes(statement_, column); }

   private:
    sqlite3_stmt* statement_;
  };

  // Entries stay as long as the connection, so query texts should carry values as parameters, not
  // spelled out. A failed prepare is not kept and is tried again next time.
  sqlite3_stmt* prepared(const std::string& sql) {
    auto found = statements_.find(sql);
    if (found == statements_.end()) {
      Statement statement = prepare(db_, sql.c_str());
      if (!statement) {
        return nullptr;
      }
      found = statements_.emplace(sql, std::move(statement)).first;
    }
    return found->second.get();
  }

  // Must stay ahead of db_, which the owning constructor initializes from it.
  Database owned_;
  sqlite3* db_;
  std::unordered_map<std::string, Statement> statements_;  // finalized before owned_ closes
};

// The schema version of the database, 0 when it has none; -1 on failure.
int readVersion(sqlite3* db) {
  // Asked first because selecting from a missing table would fail like a real error, while a
  // database without the table is simply at version 0.
  Statement exists = prepare(
      db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'");
  if (!exists || sqlite3_step(exists.get()) != SQLITE_ROW) {
    return -1;
  }
  if (sqlite3_column_int(exists.get(), 0) == 0) {
    return 0;
  }
  Statement version = prepare(db, "SELECT coalesce(max(version), 0) FROM schema_version");
  if (!version || sqlite3_step(version.get()) != SQLITE_ROW) {
    return -1;
  }
  return sqlite3_column_int(version.get(), 0);
}

// Applies every migration the database lacks, one transaction each; the
// version found before, or -1 with `error` set.
int upgrade(sqlite3* db, std::string& error) {
  int found = -1;
  for (const Migration& migration : migrations()) {
    // The table statement runs again for every migration, so it must succeed when the table
    // already exists.
    if (!exec(db, "BEGIN IMMEDIATE") || !exec(db, kSchemaVersionTableSQLite)) {
      error = "cannot migrate the database: " + errorOf(db);
      rollbackOpen(db);
      return -1;
    }
    // Read again under the write lock, because another process may have migrated since the last
    // commit. From version 1 with migrations 1, 2 and 3, the first pass sets `found` to 1 and
    // applies nothing, the next two apply 2 and 3, and 1 is returned.
    const int current = readVersion(db);
    if (found < 0) {
      found = current;
    }
    if (current < 0 || !upgradeRefusal(current).empty()) {
      error =
          current < 0 ? "cannot read the schema version: " + errorOf(db) : upgradeRefusal(current);
      rollbackOpen(db);
      return -1;
    }
    bool ok = true;
    std::string fillError;
    if (current < migration.version) {
      for (const char* statement : migration.sqlite) {
        ok = ok && exec(db, statement);
      }
      if (ok && migration.fill != nullptr) {
        // Works on the same handle, so the fill belongs to this transaction and must not begin or
        // commit one itself.
        SQLiteConnection connection(db);
        ok = migration.fill(connection, fillError);
      }
      // Recorded in the same transaction as the changes, so neither is kept without the other.
      // Julian day 2440587.5 is the Unix epoch; a day later the difference is 1, stored as
      // 86400000000 microseconds.
      Statement record = prepare(db,
                                 "INSERT INTO schema_version (version, applied_at) VALUES (?, "
                                 "CAST((julianday('now') - 2440587.5) * 86400000000 AS INTEGER))");
      ok = ok && record && sqlite3_bind_int(record.get(), 1, migration.version) == SQLITE_OK &&
           sqlite3_step(record.get()) == SQLITE_DONE;
    }
    if (!ok || !exec(db, "COMMIT")) {
      // The message is taken before the rollback, which would replace SQLite's error text.
      error = "cannot migrate the database to version " + std::to_string(migration.version) + ": " +
              (fillError.empty() ? errorOf(db) : fillError);
      rollbackOpen(db);
      return -1;
    }
  }
  return found;
}

}  // namespace

OpenResult openSQLiteStore(const std::string& path, SchemaAccess access) {
  OpenResult result;
  struct stat info {};
  const bool exists = ::stat(path.c_str(), &info) == 0;
  if (!exists && access == SchemaAccess::useAsIs) {
    result.error = "no database at " + path + ": run `netcheck-collector migrate`";
    return result;
  }
  Database writer = connect(path, !exists, result.error);
  if (!writer) {
    return result;
  }
  if (access == SchemaAccess::upgrade) {
    result.versionFound = upgrade(writer.get(), result.error);
    if (result.versionFound < 0) {
      // Callers see 0 rather than the internal -1; the null store and `error` mark the failure.
      result.versionFound = 0;
      return result;
    }
  } else {
    result.versionFound = readVersion(writer.get());
    if (result.versionFound < 0) {
      result.error = "cannot read the schema version of " + path + ": " + errorOf(writer.get());
      result.versionFound = 0;
      return result;
    }
    result.error = schemaMismatch(result.versionFound);
    if (!result.error.empty()) {
      return result;
    }
  }
  Database reader = connect(path, false, result.error);
  if (!reader) {
    return result;
  }
  result.store = makeSqlStore(std::make_unique<SQLiteConnection>(std::move(writer)),
                              std::make_unique<SQLiteConnection>(std::move(reader)));
  return result;
}

}  // namespace netcheck::collector
