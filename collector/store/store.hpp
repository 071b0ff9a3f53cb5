#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/client_data.hpp"
#include "common/lines.hpp"
#include "common/record_lines.hpp"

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

// Rows an exit-line relabelling changes per transaction, so that uploads
// wait for it a short while at most.
inline constexpr std::size_t kRelabelBatchRows = 2000;
// The most records one page, or one record's earlier records, may ask for.
inline constexpr std::size_t kMaxPageRecords = 1000;
// The schools the overview lists: those that uploaded last. A page of every
// school would grow with the deployment (hundreds of thousands of schools);
// the record list's filters reach the rest.
inline constexpr std::size_t kOverviewSchools = 200;
// A school filter whose schools hold at least this many records is walked
// newest first, each record's school checked, since a page of them lies a
// short walk apart; one whose schools hold fewer is read school by school
// and sorted, since a walk would pass by many records for a few.
inline constexpr std::int64_t kSchoolWalkRecords = 10000;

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

// A stored upload with its two lines. The DNS line depends on the record
// alone and is kept with it. The exit line depends on the operator's lists
// as well: it is the current lists' (Store::useExitLines) whenever the
// record is read, whatever the lists were when it came.
struct StoredRecord {
  StoredUpload stored;
  DnsLine dns;
  std::optional<Line> exit;
};

// Which records a list, an export or a count covers; every member unset
// matches every record.
struct RecordSelection {
  // Part of the school's name, matched literally (its %, _ and \ are no
  // wildcards), ASCII letters in either case.
  std::string school{};
  // Received at or after `receivedFrom`, before `receivedBefore`
  // (microseconds since the Unix epoch, UTC).
  std::optional<std::int64_t> receivedFrom{};
  std::optional<std::int64_t> receivedBefore{};
  std::optional<DnsLine> dns{};
  // The exit line: one line, or (nullopt inside) none of them.
  std::optional<std::optional<Line>> exit{};
  // Only records whose two lines are both known and differ.
  bool mismatchOnly = false;
};

// Where a page starts, in the list's order, newest first by (received_at,
// id) descending: `older` takes the records after the key in that order,
// `newer` the ones before it.
struct PageKey {
  std::int64_t receivedAtMicros = 0;
  std::int64_t id = 0;
  bool older = true;
};

struct RecordPage {
  // Newest first.
  std::vector<StoredRecord> rows;
  // Whether records of the selection lie beyond the page's last row
  // (older) and before its first (newer).
  bool moreOlder = false;
  bool moreNewer = false;
};

// Records with one pair of lines.
struct LinePairCount {
  DnsLine dns;
  std::optional<Line> exit;
  std::int64_t count = 0;
};

// A school's latest record.
struct SchoolLatestRecord {
  std::string school;
  std::int64_t id = 0;
  Clock::time_point receivedAt;
  DnsLine dns;
  std::optional<Line> exit;
};

struct Overview {
  std::vector<LinePairCount> pairs;  // most records first
  // The kOverviewSchools schools that uploaded last, latest upload first,
  // of `schoolCount` schools with records.
  std::vector<SchoolLatestRecord> schools;
  std::int64_t schoolCount = 0;
  std::optional<Clock::time_point> lastUpload;
};

struct RecordLookup {
  bool ok = false;  // false: the store failed
  std::optional<StoredRecord> record;
  // The same school's records received before it, newest first.
  std::vector<StoredRecord> earlier;
};

// An account of the console. `role` is "admin" or "viewer", as the
// database keeps it (the console's roles name them).
struct Account {
  std::int64_t id = 0;
  std::string name;
  std::string role;
  std::string passwordHash;
  Clock::time_point createdAt;
  Clock::time_point updatedAt;
  bool disabled = false;
  std::optional<Clock::time_point> lastLoginAt;
};

enum class AccountChange {
  done,
  exists,    // add: the name is taken
  notFound,  // no account of that name
  failed,    // the store failed
};

// A session as the database keeps it: the token's hash alone, never the
// token.
struct SessionRecord {
  std::string tokenHash;
  std::int64_t accountId = 0;
  std::string accountName;
  std::string role;
  Clock::time_point createdAt;
  Clock::time_point lastSeenAt;
  Clock::time_point expiresAt;
};

// The failed logins counted under one key (an account's name or a caller's
// address, as the console's throttle names them).
struct LoginFailures {
  std::int64_t failures = 0;
  std::optional<Clock::time_point> lastFailureAt;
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

  // --- Records as the console reads them.

  // The operator's exit lists, known to the collector as `generation` (a
  // text that changes whenever the lists do, the same on every collector
  // with the same lists): uploads from now on are labelled with them, and
  // records are read with their exit lines. Until the first call every
  // exit line is unknown.
  virtual void useExitLines(std::shared_ptr<const ExitLines> lines, std::string generation) = 0;

  // Brings the exit lines the database keeps for its filters and counts
  // up to the lists of useExitLines, kRelabelBatchRows records per
  // transaction; the number of records relabelled, or nothing when the
  // store failed. Once `stop` is requested it ends after the batch under
  // way, leaving the rest to the next call. Until it ends, filters and
  // counts by exit line may still see the lists before (the records read
  // show the current ones).
  virtual std::optional<std::int64_t> relabelExitLines(std::stop_token stop) = 0;

  // At most `limit` (up to kMaxPageRecords) of the selected records from
  // `start` (the newest when none); nothing when the store failed.
  virtual std::optional<RecordPage> recordPage(const RecordSelection& selection,
                                               const std::optional<PageKey>& start,
                                               std::size_t limit) = 0;

  // Record `id` and at most `earlierLimit` (up to kMaxPageRecords) of its
  // school's records before it.
  virtual RecordLookup recordWithEarlier(std::int64_t id, std::size_t earlierLimit) = 0;

  // Calls `visit` with every selected record, newest first, until it
  // returns false; the rows come a batch at a time. False when the store
  // failed.
  virtual bool forEachRecord(const RecordSelection& selection,
                             const std::function<bool(const StoredRecord&)>& visit) = 0;

  // The counts per pair of lines, the latest record of the schools that
  // uploaded last, the last upload's time; nothing when the store failed.
  virtual std::optional<Overview> overview() = 0;

  // --- The console's accounts and sessions.

  virtual AccountChange addAccount(const std::string& name, const std::string& role,
                                   const std::string& passwordHash, Clock::time_point now) = 0;
  // The account named `name` (or nullopt inside when there is none);
  // nothing when the store failed.
  virtual std::optional<std::optional<Account>> findAccount(const std::string& name) = 0;
  // Every account, by name.
  virtual std::optional<std::vector<Account>> accounts() = 0;
  virtual AccountChange setAccountRole(const std::string& name, const std::string& role,
                                       Clock::time_point now) = 0;
  virtual AccountChange setAccountPassword(const std::string& name, const std::string& passwordHash,
                                           Clock::time_point now) = 0;
  // Disabling also revokes the account's sessions.
  virtual AccountChange setAccountDisabled(const std::string& name, bool disabled,
                                           Clock::time_point now) = 0;
  // Deletes the account and its sessions.
  virtual AccountChange removeAccount(const std::string& name) = 0;

  // A session of account `accountId` from `now` until `expiresAt`; the
  // account's last login becomes `now`. False when the store failed.
  virtual bool createSession(const std::string& tokenHash, std::int64_t accountId,
                             Clock::time_point now, Clock::time_point expiresAt) = 0;
  // The session of `tokenHash` when it is neither revoked nor expired at
  // `now` and its account is not disabled (nullopt inside otherwise);
  // nothing when the store failed. Whether it has been idle too long is the
  // caller's rule, from its lastSeenAt.
  virtual std::optional<std::optional<SessionRecord>> findSession(const std::string& tokenHash,
                                                                  Clock::time_point now) = 0;
  virtual bool touchSession(const std::string& tokenHash, Clock::time_point now) = 0;
  virtual bool revokeSession(const std::string& tokenHash) = 0;
  // The number of the account's live sessions revoked.
  virtual std::optional<std::int64_t> revokeSessions(std::int64_t accountId) = 0;
  // Deletes the sessions revoked, expired at `now` or last seen before
  // `idleBefore`; the number deleted.
  virtual std::optional<std::int64_t> purgeSessions(Clock::time_point now,
                                                    Clock::time_point idleBefore) = 0;

  // --- Failed logins, kept in the database so that every collector on it
  // counts them together and a restart forgets none.

  // The failures counted under `key` (none: zero); nothing when the store
  // failed.
  virtual std::optional<LoginFailures> loginFailures(const std::string& key) = 0;
  // One more failure under `key` at `now`.
  virtual bool noteLoginFailure(const std::string& key, Clock::time_point now) = 0;
  // Forgets the failures under `key`.
  virtual bool forgetLoginFailures(const std::string& key) = 0;
  // Forgets every key whose last failure came before `before`; the number
  // forgotten.
  virtual std::optional<std::int64_t> purgeLoginFailures(Clock::time_point before) = 0;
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
