#pragma once

// One connection to a database as the store's queries use it, whichever the
// engine: statements written once, with $1, $2, ... parameters always bound
// (never pasted into the text), rows read column by column.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace netcheck::collector {

// One statement parameter.
struct SqlValue {
  enum class Kind { integer, text, bytes };
  Kind kind = Kind::integer;
  std::int64_t integer = 0;
  std::string text;  // text (UTF-8) or bytes

  static SqlValue of(std::int64_t value) { return {Kind::integer, value, {}}; }
  static SqlValue of(std::string value) { return {Kind::text, 0, std::move(value)}; }
  static SqlValue ofBytes(std::string value) { return {Kind::bytes, 0, std::move(value)}; }
};

// One row of a result, valid during the callback it is handed to.
class SqlRow {
 public:
  virtual ~SqlRow() = default;
  virtual bool isNull(int column) const = 0;
  virtual std::int64_t integer(int column) const = 0;
  virtual std::string text(int column) const = 0;  // text or bytes
};

using SqlRowVisit = std::function<bool(const SqlRow&)>;

// Used by one thread at a time.
class SqlConnection {
 public:
  virtual ~SqlConnection() = default;

  // Runs `sql` with `params` ($1 is params[0]); each row goes to `row` until
  // it returns false. With `stream`, the rows are fetched a batch at a time
  // (a large result); otherwise at once. False on failure, with error() set.
  virtual bool run(const std::string& sql, const std::vector<SqlValue>& params,
                   const SqlRowVisit& row = {}, bool stream = false) = 0;
  // Rows the last INSERT, UPDATE or DELETE changed.
  virtual std::int64_t changes() const = 0;

  // A write transaction; commit() is false when nothing of it was kept.
  virtual bool begin() = 0;
  virtual bool commit() = 0;
  // Ends a transaction that failed, if one is open.
  virtual void rollback() = 0;
  // Bounds every wait of the statements from now on by `until` as well;
  // time_point::max() lifts it. Engines that never wait on a network may
  // ignore it.
  virtual void limitTo(std::chrono::steady_clock::time_point until) { (void)until; }

  virtual std::string error() const = 0;

  // The engine's operator for a LIKE pattern that ignores case (at least
  // ASCII letters' case): SQLite's LIKE does, PostgreSQL's ILIKE.
  virtual const char* likeIgnoringCase() const = 0;
};

}  // namespace netcheck::collector
