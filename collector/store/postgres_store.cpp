#include "collector/store/postgres_store.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/store/group_commit.hpp"
#include "collector/store/migrations.hpp"
#include "collector/store/row.hpp"
#include "common/text.hpp"

namespace netcheck::collector {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

struct FinishConnection {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using Connection = std::unique_ptr<PGconn, FinishConnection>;

struct ClearResult {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ClearResult>;

// One statement parameter: text (NUL-terminated) or bytes.
struct Param {
  const std::string* value;
  bool binary = false;
};

// Serialises migrations, from this collector and any other on the database.
constexpr std::int64_t kMigrationLock = 0x6e6574636865636b;  // "netcheck"

constexpr const char* kInsertName = "insert_upload";
constexpr const char* kInsert =
    "INSERT INTO uploads (received_at, caller_address, host, body, school, local_ip, public_ip,"
    " configured_dns, interfaces_info, routes, outbound_if, c4_result)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)";

constexpr const char* kSelect =
    "SELECT id, received_at, caller_address, host, body, school, local_ip, public_ip,"
    " configured_dns, interfaces_info, routes, outbound_if, c4_result"
    " FROM uploads ORDER BY received_at, id";
// Rows fetched from the cursor at a time.
constexpr int kFetchRows = 256;

// Waits until the connection's socket is readable (or writable too, with
// `write`); false at the deadline or on an error.
bool waitSocket(PGconn* conn, bool write, Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    return false;
  }
  pollfd entry{PQsocket(conn), static_cast<short>(POLLIN | (write ? POLLOUT : 0)), 0};
  return ::poll(&entry, 1, static_cast<int>(left.count())) > 0;
}

std::int64_t int8At(const PGresult* result, int row, int column) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(PQgetvalue(result, row, column));
  if (PQgetlength(result, row, column) != 8) {
    return 0;
  }
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    value = (value << 8) | bytes[i];
  }
  return static_cast<std::int64_t>(value);
}

std::string bytesAt(const PGresult* result, int row, int column) {
  return std::string(PQgetvalue(result, row, column),
                     static_cast<std::size_t>(PQgetlength(result, row, column)));
}

// One connection to the database, made anew on the next use after it broke
// or kept a statement waiting past kDatabaseStatementTimeout. Every wait on
// it is bounded. Used by one thread at a time.
class Session {
 public:
  explicit Session(std::string url) : url_(std::move(url)) {}

  // Connected, connecting first when needed; false with error() set. Call
  // it before each transaction.
  bool ready() {
    if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK) {
      return true;
    }
    conn_.reset();
    prepared_ = false;
    const std::string timeout =
        std::to_string(std::chrono::seconds(kDatabaseConnectTimeout).count());
    // The URL's own connect_timeout comes later and wins; the encoding is
    // ours, since the text columns hold UTF-8.
    const char* const keys[] = {"connect_timeout", "fallback_application_name", "dbname",
                                "client_encoding", nullptr};
    const char* const values[] = {timeout.c_str(), "netcheck-collector", url_.c_str(), "UTF8",
                                  nullptr};
    conn_.reset(PQconnectdbParams(keys, values, 1));
    if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK) {
      fail();
      return false;
    }
    // The server's notices ("already exists, skipping") are for people at
    // a console, not for the collector's log.
    PQsetNoticeProcessor(
        conn_.get(), [](void*, const char*) {}, nullptr);
    if (PQsetnonblocking(conn_.get(), 1) != 0) {
      fail();
      return false;
    }
    return true;
  }

  // Runs `sql` with `params`, answers in binary; the result when its status
  // is `expect`, else null with error() set (and the connection dropped
  // when it broke or did not answer in time). With `prepared`, `sql` names
  // a statement prepared on this connection.
  Result run(const char* sql, const std::vector<Param>& params, ExecStatusType expect,
             bool prepared = false) {
    // Never connects: a statement on a new connection would run outside
    // the transaction the ones before it began. ready() connects, between
    // transactions.
    if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK) {
      error_ = "the connection to the database broke";
      drop();
      return nullptr;
    }
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (const Param& p : params) {
      values.push_back(p.value->c_str());
      lengths.push_back(static_cast<int>(p.value->size()));
      formats.push_back(p.binary ? 1 : 0);
    }
    const int count = static_cast<int>(params.size());
    const int sent = prepared ? PQsendQueryPrepared(conn_.get(), sql, count, values.data(),
                                                    lengths.data(), formats.data(), 1)
                              : PQsendQueryParams(conn_.get(), sql, count, nullptr, values.data(),
                                                  lengths.data(), formats.data(), 1);
    if (sent == 0) {
      fail();
      return nullptr;
    }
    return await(expect);
  }

  // Prepares the insert once per connection.
  bool prepareInsert() {
    if (!ready()) {
      return false;
    }
    if (prepared_) {
      return true;
    }
    if (PQsendPrepare(conn_.get(), kInsertName, kInsert, 0, nullptr) == 0) {
      fail();
      return false;
    }
    prepared_ = await(PGRES_COMMAND_OK) != nullptr;
    return prepared_;
  }

  // Ends a failed transaction, if the connection still stands.
  void rollback() {
    if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK &&
        PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) {
      run("ROLLBACK", {}, PGRES_COMMAND_OK);
    }
  }

  const std::string& error() const { return error_; }

  // Bounds every wait from now on by `until` as well, for one transaction
  // that must end in time as a whole; Deadline::max() lifts the bound.
  void limitTo(Deadline until) { until_ = until; }

 private:
  Result await(ExecStatusType expect) {
    PGconn* conn = conn_.get();
    const Deadline deadline =
        std::min(std::chrono::steady_clock::now() + kDatabaseStatementTimeout, until_);
    for (;;) {
      const int flushed = PQflush(conn);
      if (flushed == 0) {
        break;
      }
      if (flushed < 0 || !waitSocket(conn, true, deadline) || PQconsumeInput(conn) == 0) {
        return timedOutOrBroken();
      }
    }
    Result first;
    for (;;) {
      while (PQisBusy(conn) != 0) {
        if (!waitSocket(conn, false, deadline) || PQconsumeInput(conn) == 0) {
          return timedOutOrBroken();
        }
      }
      Result next(PQgetResult(conn));
      if (!next) {
        break;
      }
      if (!first) {
        first = std::move(next);
      }
    }
    if (!first || PQresultStatus(first.get()) != expect) {
      error_ = singleLine(first ? PQresultErrorMessage(first.get()) : PQerrorMessage(conn));
      if (PQstatus(conn) != CONNECTION_OK) {
        drop();
      }
      return nullptr;
    }
    return first;
  }

  Result timedOutOrBroken() {
    error_ = "no answer from the database within " +
             std::to_string(std::chrono::seconds(kDatabaseStatementTimeout).count()) +
             " s, or the connection broke: " + singleLine(PQerrorMessage(conn_.get()));
    drop();
    return nullptr;
  }

  void fail() {
    error_ = singleLine(conn_ ? PQerrorMessage(conn_.get()) : "out of memory");
    drop();
  }

  void drop() {
    conn_.reset();
    prepared_ = false;
  }

  std::string url_;
  Connection conn_;
  bool prepared_ = false;
  std::string error_;
  Deadline until_ = Deadline::max();
};

// The schema version of the database, 0 when it has none; -1 on failure.
int readVersion(Session& session) {
  Result exists =
      session.run("SELECT to_regclass('schema_version') IS NOT NULL", {}, PGRES_TUPLES_OK);
  if (!exists || PQntuples(exists.get()) != 1) {
    return -1;
  }
  if (PQgetvalue(exists.get(), 0, 0)[0] == 0) {
    return 0;
  }
  Result version = session.run("SELECT coalesce(max(version), 0)::bigint FROM schema_version", {},
                               PGRES_TUPLES_OK);
  if (!version || PQntuples(version.get()) != 1) {
    return -1;
  }
  return static_cast<int>(int8At(version.get(), 0, 0));
}

// Applies every migration the database lacks, one transaction each, under
// a lock that other collectors' migrations wait for; the version found
// before, or -1 with `error` set.
int upgrade(Session& session, std::string& error) {
  const std::string lockKey = std::to_string(kMigrationLock);
  int found = -1;
  for (const Migration& migration : migrations()) {
    bool ok =
        session.run("BEGIN", {}, PGRES_COMMAND_OK) &&
        session.run("SELECT pg_advisory_xact_lock($1::bigint)", {{&lockKey}}, PGRES_TUPLES_OK) &&
        session.run(kSchemaVersionTablePostgreSQL, {}, PGRES_COMMAND_OK);
    const int current = ok ? readVersion(session) : -1;
    if (current < 0) {
      error = "cannot migrate the database: " + session.error();
      session.rollback();
      return -1;
    }
    if (found < 0) {
      found = current;
    }
    if (!upgradeRefusal(current).empty()) {
      error = upgradeRefusal(current);
      session.rollback();
      return -1;
    }
    if (current < migration.version) {
      for (const char* statement : migration.postgresql) {
        ok = ok && session.run(statement, {}, PGRES_COMMAND_OK);
      }
      const std::string version = std::to_string(migration.version);
      ok = ok && session.run("INSERT INTO schema_version (version) VALUES ($1::integer)",
                             {{&version}}, PGRES_COMMAND_OK);
    }
    if (!ok || !session.run("COMMIT", {}, PGRES_COMMAND_OK)) {
      error = "cannot migrate the database to version " + std::to_string(migration.version) + ": " +
              session.error();
      session.rollback();
      return -1;
    }
  }
  return found;
}

class PostgresStore final : public Store {
 public:
  explicit PostgresStore(const std::string& url)
      : writer_(url),
        reader_(url),
        committer_([this](const std::vector<Upload>& batch) { return write(batch); }) {}

  void submit(Upload upload, std::function<void(PutStatus)> done) override {
    committer_.submit(std::move(upload), std::move(done));
  }

  std::string lastError() const override { return failure_.get(); }

  std::optional<std::int64_t> purgeBefore(Clock::time_point cutoff) override {
    std::lock_guard lock(readerMutex_);
    const std::string before = std::to_string(microsecondsSinceEpoch(cutoff));
    Result deleted = reader_.ready()
                         ? reader_.run("DELETE FROM uploads WHERE received_at < $1::bigint",
                                       {{&before}}, PGRES_COMMAND_OK)
                         : nullptr;
    if (!deleted) {
      failed(reader_, "cannot purge uploads: ");
      return std::nullopt;
    }
    return std::stoll(PQcmdTuples(deleted.get()));
  }

  bool forEach(const std::function<bool(const StoredUpload&)>& visit) override {
    std::lock_guard lock(readerMutex_);
    const std::string declare =
        std::string("DECLARE uploads_cursor NO SCROLL CURSOR FOR ") + kSelect;
    const std::string fetch =
        "FETCH FORWARD " + std::to_string(kFetchRows) + " FROM uploads_cursor";
    if (!reader_.ready() || !reader_.run("BEGIN", {}, PGRES_COMMAND_OK) ||
        !reader_.run(declare.c_str(), {}, PGRES_COMMAND_OK)) {
      return failed(reader_, "cannot read uploads: ");
    }
    for (;;) {
      Result rows = reader_.run(fetch.c_str(), {}, PGRES_TUPLES_OK);
      if (!rows) {
        return failed(reader_, "cannot read uploads: ");
      }
      const int count = PQntuples(rows.get());
      if (count == 0 || !visitRows(rows.get(), visit)) {
        break;
      }
    }
    reader_.rollback();  // read only: nothing to keep
    return true;
  }

 private:
  // Calls `visit` with each row; false once it asked to stop.
  static bool visitRows(const PGresult* rows,
                        const std::function<bool(const StoredUpload&)>& visit) {
    for (int i = 0; i < PQntuples(rows); ++i) {
      StoredUpload row;
      row.id = int8At(rows, i, 0);
      row.upload.receivedAt = timeFromMicroseconds(int8At(rows, i, 1));
      row.upload.callerAddress = bytesAt(rows, i, 2);
      row.upload.host = bytesAt(rows, i, 3);
      row.upload.body = bytesAt(rows, i, 4);
      int column = 5;
      for (std::string* member : members(row.upload.record)) {
        *member = bytesAt(rows, i, column++);
      }
      if (!visit(row)) {
        return false;
      }
    }
    return true;
  }

  // One batch may keep its callers waiting for kDatabaseStatementTimeout at
  // most, however many statements it takes.
  bool write(const std::vector<Upload>& batch) {
    writer_.limitTo(std::chrono::steady_clock::now() + kDatabaseStatementTimeout);
    const bool written = writeInTime(batch);
    writer_.limitTo(Deadline::max());
    return written;
  }

  bool writeInTime(const std::vector<Upload>& batch) {
    if (!writer_.prepareInsert() || !writer_.run("BEGIN", {}, PGRES_COMMAND_OK)) {
      return failed(writer_, "cannot store uploads: ");
    }
    for (const Upload& upload : batch) {
      const std::string receivedAt = std::to_string(microsecondsSinceEpoch(upload.receivedAt));
      std::vector<Param> params = {
          {&receivedAt}, {&upload.callerAddress}, {&upload.host}, {&upload.body, true}};
      for (const std::string* member : members(upload.record)) {
        params.push_back({member});
      }
      if (!writer_.run(kInsertName, params, PGRES_COMMAND_OK, true)) {
        return failed(writer_, "cannot store uploads: ");
      }
    }
    // COMMIT answers "ROLLBACK" for a transaction that had failed.
    Result committed = writer_.run("COMMIT", {}, PGRES_COMMAND_OK);
    if (!committed) {
      return failed(writer_, "cannot store uploads: ");
    }
    if (std::string_view(PQcmdStatus(committed.get())) != "COMMIT") {
      failure_.set("cannot store uploads: the transaction was rolled back");
      return false;
    }
    return true;
  }

  // Notes why `session` failed and ends its transaction; false.
  bool failed(Session& session, const std::string& what) {
    failure_.set(what + session.error());
    session.rollback();
    return false;
  }

  Session writer_;  // the writer thread's alone
  std::mutex readerMutex_;
  Session reader_;  // purgeBefore and forEach, one at a time
  FailureNote failure_;
  GroupCommitter committer_;  // last: its thread ends before the rest goes
};

}  // namespace

OpenResult openPostgresStore(const std::string& url, SchemaAccess access) {
  OpenResult result;
  Session session(url);
  if (!session.ready()) {
    result.error = "cannot connect to the database: " + session.error();
    return result;
  }
  if (access == SchemaAccess::upgrade) {
    result.versionFound = upgrade(session, result.error);
    if (result.versionFound < 0) {
      result.versionFound = 0;
      return result;
    }
  } else {
    result.versionFound = readVersion(session);
    if (result.versionFound < 0) {
      result.error = "cannot read the schema version: " + session.error();
      result.versionFound = 0;
      return result;
    }
    result.error = schemaMismatch(result.versionFound);
    if (!result.error.empty()) {
      return result;
    }
  }
  result.store = std::make_unique<PostgresStore>(url);
  return result;
}

}  // namespace netcheck::collector
