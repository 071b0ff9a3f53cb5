#include "collector/store/postgres_store.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/store/migrations.hpp"
#include "collector/store/sql_store.hpp"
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

// Rows fetched from a cursor at a time.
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

  // Ends a failed transaction, if the connection still stands.
  void rollback() {
    if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK &&
        PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) {
      run("ROLLBACK", {}, PGRES_COMMAND_OK);
    }
  }

  const std::string& error() const { return error_; }

  bool inTransaction() const {
    return conn_ && PQstatus(conn_.get()) == CONNECTION_OK &&
           PQtransactionStatus(conn_.get()) != PQTRANS_IDLE;
  }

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

  void drop() { conn_.reset(); }

  std::string url_;
  Connection conn_;
  std::string error_;
  Deadline until_ = Deadline::max();
};

std::int64_t integerAt(const PGresult* result, int row, int column) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(PQgetvalue(result, row, column));
  const int length = PQgetlength(result, row, column);
  if (length != 2 && length != 4 && length != 8) {
    return 0;
  }
  std::uint64_t value = 0;
  for (int i = 0; i < length; ++i) {
    value = (value << 8) | bytes[i];
  }
  // Sign-extends the shorter integers.
  const int unused = 64 - 8 * length;
  return static_cast<std::int64_t>(value << unused) >> unused;
}

// One session as the store's queries use it.
class PostgresConnection final : public SqlConnection {
 public:
  explicit PostgresConnection(std::string url)
      : owned_(std::make_unique<Session>(std::move(url))), session_(*owned_) {}
  explicit PostgresConnection(Session& session) : session_(session) {}

  bool run(const std::string& sql, const std::vector<SqlValue>& params, const SqlRowVisit& row,
           bool stream) override {
    // Between transactions a broken connection is made anew.
    if (!session_.inTransaction() && !session_.ready()) {
      return false;
    }
    std::vector<std::string> integers;
    integers.reserve(params.size());
    std::vector<Param> bound;
    for (const SqlValue& value : params) {
      if (value.kind == SqlValue::Kind::integer) {
        integers.push_back(std::to_string(value.integer));
        bound.push_back({&integers.back()});
      } else {
        bound.push_back({&value.text, value.kind == SqlValue::Kind::bytes});
      }
    }
    if (!stream) {
      Result result = session_.run(sql.c_str(), bound, row ? PGRES_TUPLES_OK : PGRES_COMMAND_OK);
      if (!result) {
        return false;
      }
      changes_ = row ? 0 : std::atoll(PQcmdTuples(result.get()));
      if (row) {
        visitRows(result.get(), row);
      }
      return true;
    }
    // A cursor, inside a transaction of its own when there is none.
    const bool own = !session_.inTransaction();
    if (own && !session_.run("BEGIN", {}, PGRES_COMMAND_OK)) {
      return false;
    }
    const std::string declare = "DECLARE rows_cursor NO SCROLL CURSOR FOR " + sql;
    const std::string fetch = "FETCH FORWARD " + std::to_string(kFetchRows) + " FROM rows_cursor";
    if (!session_.run(declare.c_str(), bound, PGRES_COMMAND_OK)) {
      return false;
    }
    for (;;) {
      Result rows = session_.run(fetch.c_str(), {}, PGRES_TUPLES_OK);
      if (!rows) {
        return false;
      }
      if (PQntuples(rows.get()) == 0 || !visitRows(rows.get(), row)) {
        break;
      }
    }
    if (own) {
      session_.rollback();  // read only: nothing to keep
    } else if (!session_.run("CLOSE rows_cursor", {}, PGRES_COMMAND_OK)) {
      return false;
    }
    return true;
  }

  std::int64_t changes() const override { return changes_; }

  bool begin() override {
    return session_.ready() && session_.run("BEGIN", {}, PGRES_COMMAND_OK) != nullptr;
  }

  bool commit() override {
    // COMMIT answers "ROLLBACK" for a transaction that had failed.
    Result committed = session_.run("COMMIT", {}, PGRES_COMMAND_OK);
    if (!committed) {
      return false;
    }
    if (std::string_view(PQcmdStatus(committed.get())) != "COMMIT") {
      rolledBack_ = true;
      return false;
    }
    rolledBack_ = false;
    return true;
  }

  void rollback() override { session_.rollback(); }
  void limitTo(std::chrono::steady_clock::time_point until) override { session_.limitTo(until); }

  std::string error() const override {
    return rolledBack_ ? "the transaction was rolled back" : session_.error();
  }

  const char* likeIgnoringCase() const override { return "ILIKE"; }

 private:
  class Row final : public SqlRow {
   public:
    Row(const PGresult* result, int row) : result_(result), row_(row) {}
    bool isNull(int column) const override { return PQgetisnull(result_, row_, column) != 0; }
    std::int64_t integer(int column) const override { return integerAt(result_, row_, column); }
    std::string text(int column) const override { return bytesAt(result_, row_, column); }

   private:
    const PGresult* result_;
    int row_;
  };

  // Calls `visit` with each row; false once it asked to stop.
  static bool visitRows(const PGresult* result, const SqlRowVisit& visit) {
    for (int i = 0; i < PQntuples(result); ++i) {
      if (!visit(Row(result, i))) {
        return false;
      }
    }
    return true;
  }

  std::unique_ptr<Session> owned_;
  Session& session_;
  std::int64_t changes_ = 0;
  bool rolledBack_ = false;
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
      if (ok && migration.fill != nullptr) {
        PostgresConnection connection(session);
        std::string fillError;
        if (!migration.fill(connection, fillError)) {
          error = "cannot migrate the database to version " + std::to_string(migration.version) +
                  ": " + fillError;
          session.rollback();
          return -1;
        }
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
  result.store = makeSqlStore(std::make_unique<PostgresConnection>(url),
                              std::make_unique<PostgresConnection>(url));
  return result;
}

}  // namespace netcheck::collector
