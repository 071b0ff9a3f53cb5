#include "collector/store/sqlite_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "collector/store/group_commit.hpp"
#include "collector/store/migrations.hpp"
#include "collector/store/row.hpp"

namespace netcheck::collector {
namespace {

struct CloseDatabase {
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
void rollback(sqlite3* db) {
  if (sqlite3_get_autocommit(db) == 0) {
    exec(db, "ROLLBACK");
  }
}

bool bindText(sqlite3_stmt* statement, int index, const std::string& text) {
  return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                           SQLITE_STATIC) == SQLITE_OK;
}

std::string columnBytes(sqlite3_stmt* statement, int column) {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
  const int size = sqlite3_column_bytes(statement, column);
  return bytes == nullptr ? std::string() : std::string(bytes, static_cast<std::size_t>(size));
}

// Opens `path` with the settings every connection of the store has: WAL,
// a sync on every commit, a bounded wait for other connections' locks.
// `create` makes a missing file, readable by its owner alone.
Database connect(const std::string& path, bool create, std::string& error) {
  if (create) {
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
  Database db(raw);
  if (opened != SQLITE_OK) {
    error = "cannot open " + path + ": " + (db ? errorOf(db.get()) : sqlite3_errstr(opened));
    return nullptr;
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(),
                       static_cast<int>(std::chrono::milliseconds(kDatabaseBusyTimeout).count()));
  Statement mode = prepare(db.get(), "PRAGMA journal_mode=WAL");
  if (!mode || sqlite3_step(mode.get()) != SQLITE_ROW || columnBytes(mode.get(), 0) != "wal") {
    error = "cannot use " + path + " in WAL mode: " + errorOf(db.get());
    return nullptr;
  }
  mode.reset();
  if (!exec(db.get(), "PRAGMA synchronous=FULL")) {
    error = "cannot set up " + path + ": " + errorOf(db.get());
    return nullptr;
  }
  return db;
}

// The schema version of the database, 0 when it has none; -1 on failure.
int readVersion(sqlite3* db) {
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
    if (!exec(db, "BEGIN IMMEDIATE") || !exec(db, kSchemaVersionTableSQLite)) {
      error = "cannot migrate the database: " + errorOf(db);
      rollback(db);
      return -1;
    }
    const int current = readVersion(db);
    if (found < 0) {
      found = current;
    }
    if (current < 0 || !upgradeRefusal(current).empty()) {
      error =
          current < 0 ? "cannot read the schema version: " + errorOf(db) : upgradeRefusal(current);
      rollback(db);
      return -1;
    }
    bool ok = true;
    if (current < migration.version) {
      for (const char* statement : migration.sqlite) {
        ok = ok && exec(db, statement);
      }
      Statement record = prepare(db,
                                 "INSERT INTO schema_version (version, applied_at) VALUES (?, "
                                 "CAST((julianday('now') - 2440587.5) * 86400000000 AS INTEGER))");
      ok = ok && record && sqlite3_bind_int(record.get(), 1, migration.version) == SQLITE_OK &&
           sqlite3_step(record.get()) == SQLITE_DONE;
    }
    if (!ok || !exec(db, "COMMIT")) {
      error = "cannot migrate the database to version " + std::to_string(migration.version) + ": " +
              errorOf(db);
      rollback(db);
      return -1;
    }
  }
  return found;
}

constexpr const char* kInsert =
    "INSERT INTO uploads (received_at, caller_address, host, body, school, local_ip, public_ip,"
    " configured_dns, interfaces_info, routes, outbound_if, c4_result)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr const char* kSelect =
    "SELECT id, received_at, caller_address, host, body, school, local_ip, public_ip,"
    " configured_dns, interfaces_info, routes, outbound_if, c4_result"
    " FROM uploads ORDER BY received_at, id";

class SQLiteStore final : public Store {
 public:
  SQLiteStore(Database writer, Statement insert, Database reader)
      : writer_(std::move(writer)),
        insert_(std::move(insert)),
        reader_(std::move(reader)),
        committer_([this](const std::vector<Upload>& batch) { return write(batch); }) {}

  void submit(Upload upload, std::function<void(PutStatus)> done) override {
    committer_.submit(std::move(upload), std::move(done));
  }

  std::string lastError() const override { return failure_.get(); }

  std::optional<std::int64_t> purgeBefore(Clock::time_point cutoff) override {
    std::lock_guard lock(readerMutex_);
    Statement purge = prepare(reader_.get(), "DELETE FROM uploads WHERE received_at < ?");
    if (!purge || sqlite3_bind_int64(purge.get(), 1, microsecondsSinceEpoch(cutoff)) != SQLITE_OK ||
        sqlite3_step(purge.get()) != SQLITE_DONE) {
      failure_.set("cannot purge uploads: " + errorOf(reader_.get()));
      return std::nullopt;
    }
    return sqlite3_changes64(reader_.get());
  }

  bool forEach(const std::function<bool(const StoredUpload&)>& visit) override {
    std::lock_guard lock(readerMutex_);
    Statement select = prepare(reader_.get(), kSelect);
    if (!select) {
      failure_.set("cannot read uploads: " + errorOf(reader_.get()));
      return false;
    }
    for (;;) {
      const int step = sqlite3_step(select.get());
      if (step == SQLITE_DONE) {
        return true;
      }
      if (step != SQLITE_ROW) {
        failure_.set("cannot read uploads: " + errorOf(reader_.get()));
        return false;
      }
      StoredUpload row;
      row.id = sqlite3_column_int64(select.get(), 0);
      row.upload.receivedAt = timeFromMicroseconds(sqlite3_column_int64(select.get(), 1));
      row.upload.callerAddress = columnBytes(select.get(), 2);
      row.upload.host = columnBytes(select.get(), 3);
      row.upload.body = columnBytes(select.get(), 4);
      int column = 5;
      for (std::string* member : members(row.upload.record)) {
        *member = columnBytes(select.get(), column++);
      }
      if (!visit(row)) {
        return true;
      }
    }
  }

 private:
  bool write(const std::vector<Upload>& batch) {
    sqlite3* db = writer_.get();
    bool ok = exec(db, "BEGIN IMMEDIATE");
    for (auto upload = batch.begin(); ok && upload != batch.end(); ++upload) {
      ok = insert(*upload);
    }
    if (ok && exec(db, "COMMIT")) {
      return true;
    }
    failure_.set("cannot store uploads: " + errorOf(db));
    rollback(db);
    return false;
  }

  bool insert(const Upload& upload) {
    sqlite3_stmt* s = insert_.get();
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    bool ok = sqlite3_bind_int64(s, 1, microsecondsSinceEpoch(upload.receivedAt)) == SQLITE_OK &&
              bindText(s, 2, upload.callerAddress) && bindText(s, 3, upload.host) &&
              sqlite3_bind_blob(s, 4, upload.body.data(), static_cast<int>(upload.body.size()),
                                SQLITE_STATIC) == SQLITE_OK;
    int index = 5;
    for (const std::string* member : members(upload.record)) {
      ok = ok && bindText(s, index++, *member);
    }
    ok = ok && sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return ok;
  }

  Database writer_;  // the writer thread's alone
  Statement insert_;
  std::mutex readerMutex_;
  Database reader_;  // purgeBefore and forEach, one at a time
  FailureNote failure_;
  GroupCommitter committer_;  // last: its thread ends before the rest goes
};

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
  Statement insert = prepare(writer.get(), kInsert);
  if (!insert) {
    result.error = "cannot prepare the insert: " + errorOf(writer.get());
    return result;
  }
  Database reader = connect(path, false, result.error);
  if (!reader) {
    return result;
  }
  result.store =
      std::make_unique<SQLiteStore>(std::move(writer), std::move(insert), std::move(reader));
  return result;
}

}  // namespace netcheck::collector
