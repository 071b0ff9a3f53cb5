#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/client_data.hpp"

namespace netcheck::collector {

using Clock = std::chrono::system_clock;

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
  // several uploads may be committed together.
  virtual void submit(Upload upload, std::function<void(PutStatus)> done) = 0;

  // submit(), waiting for its outcome.
  PutStatus put(Upload upload);

  // Deletes every upload received before `cutoff`; the number deleted, or
  // nothing when the store failed.
  virtual std::optional<std::int64_t> purgeBefore(Clock::time_point cutoff) = 0;

  // Calls `visit` with every stored upload, oldest first, until it returns
  // false. False when the store failed.
  virtual bool forEach(const std::function<bool(const StoredUpload&)>& visit) = 0;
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
};

// Opens the store at `location`: a "postgresql://" or "postgres://" URL, or
// else the path of a SQLite database file.
OpenResult openStore(std::string_view location, SchemaAccess access);

}  // namespace netcheck::collector
