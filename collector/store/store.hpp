#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/client_data.hpp"

namespace netcheck::collector {

using Clock = std::chrono::system_clock;

// The store's limits, named once.
// Uploads waiting for their commit; one more is refused (unavailable) at once.
inline constexpr std::size_t kMaxQueuedUploads = 4096;
// The longest wait for a connection to a PostgreSQL server.
inline constexpr std::chrono::seconds kDatabaseConnectTimeout{5};
// The longest wait for one statement's answer from a PostgreSQL server, and
// for a whole batch of uploads' transaction; a connection that keeps it
// waiting longer is dropped and made anew.
inline constexpr std::chrono::seconds kDatabaseStatementTimeout{15};
// The longest wait for another connection's lock on a SQLite database.
inline constexpr std::chrono::seconds kDatabaseBusyTimeout{5};

// The schema version this build reads and writes.
int schemaVersion();

// One upload as the collection server took it.
struct Upload {
  // The request body, byte for byte as received.
  std::string body;
  // Its members, parsed from `body`.
  ClientData record;
  // When it was received (UTC).
  Clock::time_point receivedAt;
  // The caller's address as the server saw it: the socket peer, or a
  // trusted proxy's header. The record's own PublicIP may differ.
  std::string callerAddress;
  // The Host header: the server name the release was built for.
  std::string host;
};

// An upload read back, with the identifier the store gave it.
struct StoredUpload {
  std::int64_t id = 0;
  Upload upload;
};

enum class PutStatus {
  // Committed and synced: it survives a crash or a power cut from now on.
  stored,
  // The store could not commit (disk full, database gone, ...): nothing of
  // the upload was kept.
  unavailable,
};

// Where the records live. One implementation per engine (SQLite, PostgreSQL)
// over the same schema and the same queries. Thread-safe.
class Store {
 public:
  virtual ~Store() = default;

  // Hands `upload` to the store and returns at once. `done` runs exactly once,
  // on a thread of the store's, when the upload is durable or has failed;
  // several uploads may be committed together. When kMaxQueuedUploads wait
  // already, or a member holds a NUL byte or is not valid UTF-8 (the
  // databases' text columns take neither), `done` runs with unavailable
  // before submit returns.
  virtual void submit(Upload upload, std::function<void(PutStatus)> done) = 0;

  // submit(), waiting for its outcome.
  PutStatus put(Upload upload);

  // Deletes every upload received before `cutoff`; the number deleted, or
  // nothing when the store failed.
  virtual std::optional<std::int64_t> purgeBefore(Clock::time_point cutoff) = 0;

  // Calls `visit` with every stored upload, oldest first, until it returns
  // false. False when the store failed.
  virtual bool forEach(const std::function<bool(const StoredUpload&)>& visit) = 0;

  // Why the store last failed to write, purge or read, on one line, for the
  // log; empty while nothing has failed.
  virtual std::string lastError() const { return {}; }
};

// What opening a store may do to its schema.
enum class SchemaAccess {
  // Use the schema as it is: refused unless it is exactly this build's.
  useAsIs,
  // Create the schema or upgrade it to this build's (`migrate`).
  upgrade,
};

struct OpenResult {
  std::unique_ptr<Store> store;  // null on failure
  std::string error;             // one line, for the operator, on failure
  // The schema version the database had before it was opened (0: none).
  int versionFound = 0;
};

// Opens the store at `location`: a "postgresql://" or "postgres://" URL, or
// else the path of a SQLite database file.
OpenResult openStore(std::string_view location, SchemaAccess access);

}  // namespace netcheck::collector
