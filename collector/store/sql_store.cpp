/*
 * Stores uploads, accounts, sessions and login failures through SQL written once for whichever
 * engine the two connections speak. Uploads go through the group committer to the writer
 * connection, where a batch becomes one transaction that also updates two summary tables: each
 * school's latest record and the record count per (DNS line, exit line) pair. Other database calls
 * share the reader connection, writes included, and take readerMutex_ for it. The current exit
 * lists sit behind a mutex of their own and are copied before a query, so that the two locks never
 * nest. A failure notes its reason, rolls back the open transaction and comes back as an empty or
 * false result.
 */
#include "collector/store/sql_store.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "collector/store/group_commit.hpp"
#include "collector/store/migrations.hpp"
#include "collector/store/row.hpp"
#include "common/ip_address.hpp"

namespace netcheck::collector {
namespace {

// The parameters follow the order in which writeInTime() pushes them: four values of the upload,
// the eight record members as members() lists them, then four labels, 16 in all. A new column
// needs its place in both. The returned id is what kKeepLatest then stores as latest_id.
constexpr const char* kInsert =
    "INSERT INTO uploads (received_at, caller_address, host, body, school, local_ip, public_ip,"
    " configured_dns, interfaces_info, routes, outbound_if, c4_result, dns_line, exit_line,"
    " mismatch, exit_generation)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16)"
    " RETURNING id";

// Keeps the school's latest record; an upload received earlier than the one
// kept (a clock that went back) leaves it.
constexpr const char* kKeepLatest =
    "INSERT INTO schools (name, latest_id, latest_received_at, latest_dns_line,"
    " latest_caller_address) VALUES ($1, $2, $3, $4, $5)"
    " ON CONFLICT (name) DO UPDATE SET latest_id = excluded.latest_id,"
    " latest_received_at = excluded.latest_received_at,"
    " latest_dns_line = excluded.latest_dns_line,"
    " latest_caller_address = excluded.latest_caller_address"
    " WHERE excluded.latest_received_at > schools.latest_received_at"
    " OR (excluded.latest_received_at = schools.latest_received_at"
    " AND excluded.latest_id > schools.latest_id)";

// Adds $3 records to the pair ($1, $2).
constexpr const char* kAddToPair =
    "INSERT INTO line_pairs (dns_line, exit_line, records) VALUES ($1, $2, $3)"
    " ON CONFLICT (dns_line, exit_line) DO UPDATE SET records = line_pairs.records +"
    " excluded.records";

// Records gained (or lost) per (dns_line, exit_line) pair. Applied in the
// pairs' order, so that two collectors' transactions on one database lock
// the same rows in the same order and never deadlock.
using PairChanges = std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t>;

// Stops at the first failure and leaves the rollback to the caller, whose transaction must already
// be open on `db`.
bool applyPairChanges(SqlConnection& db, const PairChanges& changes) {
  for (const auto& [pair, records] : changes) {
    // A net change of zero needs no statement: when one record leaves a pair and another joins it
    // in the same batch, -1 and +1 cancel out.
    if (records != 0 && !db.run(kAddToPair, {SqlValue::of(pair.first), SqlValue::of(pair.second),
                                             SqlValue::of(records)})) {
      return false;
    }
  }
  return true;
}

// Records an export reads per query.
constexpr std::size_t kExportBatchRows = 500;

// The columns readRecord reads, in its order.
constexpr const char* kRecordColumns =
    "id, received_at, caller_address, host, body, school, local_ip, public_ip, configured_dns,"
    " interfaces_info, routes, outbound_if, c4_result, dns_line, exit_line, exit_generation";

// readAccount() reads these by position, 0 to 7, so a column added or moved here has to be matched
// there.
constexpr const char* kAccountColumns =
    "id, name, role, password_hash, created_at, updated_at, disabled, last_login_at";

// The exit lists in use, under their generation's name.
struct ExitLabels {
  // Null until useExitLines() provides lists. The shared ownership lets a copy of the labels go on
  // using its lists after they have been replaced.
  std::shared_ptr<const ExitLines> lines;
  // Written to each upload's exit_generation and compared for equality alone, so different lists
  // need different names for relabelExitLines() to find the rows labelled under the old ones.
  std::string generation;

  // Gives nothing in three cases alike: no lists yet, an address that does not parse, and an
  // address for which the lists name no line. All three are stored as code 4.
  std::optional<Line> exitOf(const std::string& callerAddress) const {
    if (!lines) {
      return std::nullopt;
    }
    const std::optional<IPAddress> address = parseIPAddress(callerAddress);
    return address ? lines->exitLine(*address) : std::nullopt;
  }
};

// `text` as a LIKE pattern that finds it anywhere, '\' escaping its own
// wildcards.
std::string containsPattern(const std::string& text) {
  // The text 50%_a becomes %50\%\_a%, which matches names that contain exactly those characters.
  // The escape character is escaped too, or a backslash in the text would swallow the character
  // after it.
  std::string pattern = "%";
  for (const char c : text) {
    if (c == '%' || c == '_' || c == '\\') {
      pattern += '\\';
    }
    pattern += c;
  }
  return pattern + "%";
}

// A WHERE clause built up with its parameters.
class Where {
 public:
  // Keeps a reference, so `params` must outlive this object. Values already in it keep their
  // numbers and new ones are numbered after them.
  explicit Where(std::vector<SqlValue>& params) : params_(params) {}

  // Adds `condition`, whose "?" each stand for the next of `values`.
  void add(std::string_view condition, std::vector<SqlValue> values) {
    // The first condition opens the clause and later ones are joined by AND; with no condition
    // added, text() stays empty and the statement selects every row.
    text_ += text_.empty() ? " WHERE " : " AND ";
    for (const char c : condition) {
      if (c == '?') {
        // Piece by piece: GCC 12 at -O3 takes "$" + a number for an
        // overlapping copy.
        text_ += '$';
        // The number is the place the value is about to take. With one parameter already bound,
        // "(received_at, id) > (?, ?)" becomes "(received_at, id) > ($2, $3)".
        text_ += std::to_string(params_.size() + 1);
        // `values` must hold one entry for each "?", as front() of an empty vector is undefined. A
        // question mark meant literally in a condition would also be taken for a parameter.
        params_.push_back(std::move(values.front()));
        values.erase(values.begin());
      } else {
        text_ += c;
      }
    }
  }

  const std::string& text() const { return text_; }

 private:
  // The caller's vector, which it passes to run() with the finished text and may extend with
  // parameters of its own, as selectRows() does for the limit.
  std::vector<SqlValue>& params_;
  std::string text_;
};

// The school filter's schools, by name from the schools table (a few
// thousand rows), the pattern in `parameter`.
std::string schoolsNamed(const SqlConnection& db, std::string_view parameter) {
  // The ESCAPE character has to be the one containsPattern() puts before wildcards. `parameter` is
  // pasted in as it stands, so it is a placeholder ("?" for Where, "$1" for a plain statement) and
  // not the pattern itself.
  return std::string("(SELECT name FROM schools WHERE name ") + db.likeIgnoringCase() + " " +
         std::string(parameter) + " ESCAPE '\\')";
}

// How a school filter finds its records.
enum class SchoolWalk : std::uint8_t {
  // Each school's records by the (school, received_at, id) index, then
  // sorted: no scan of every record for a name that few of them have.
  bySchool,
  // Newest first by (received_at, id), each record's school checked (the
  // school index hidden behind an expression): when the schools hold many
  // records, a page comes after a few of them, where the sort of every one
  // of them would cost more the more there are.
  newestFirst,
};

// Adds one condition for each filter that is set; the filters combine with AND. `walk` changes
// only how the school condition is phrased, not which records it selects.
void addSelection(Where& where, const RecordSelection& selection, const SqlConnection& db,
                  SchoolWalk walk) {
  if (!selection.school.empty()) {
    where.add(std::string(walk == SchoolWalk::bySchool ? "school" : "school || ''") + " IN " +
                  schoolsNamed(db, "?"),
              {SqlValue::of(containsPattern(selection.school))});
  }
  // The time range is half open: receivedFrom is included and receivedBefore is not, so two
  // adjoining ranges never select the same record twice.
  if (selection.receivedFrom) {
    where.add("received_at >= ?", {SqlValue::of(*selection.receivedFrom)});
  }
  if (selection.receivedBefore) {
    where.add("received_at < ?", {SqlValue::of(*selection.receivedBefore)});
  }
  if (selection.dns) {
    where.add("dns_line = ?", {SqlValue::of(std::int64_t{dnsLineCode(*selection.dns)})});
  }
  // Compares the code stored with the row, which relabelExitLines() brings into line with new
  // lists, not a fresh lookup of the caller's address.
  if (selection.exit) {
    where.add("exit_line = ?", {SqlValue::of(std::int64_t{exitLineCode(*selection.exit)})});
  }
  if (selection.mismatchOnly) {
    where.add("mismatch = 1", {});
  }
}

// Expects a row of kAccountColumns, in that order.
Account readAccount(const SqlRow& row) {
  Account account;
  account.id = row.integer(0);
  account.name = row.text(1);
  account.role = row.text(2);
  account.passwordHash = row.text(3);
  account.createdAt = timeFromMicroseconds(row.integer(4));
  account.updatedAt = timeFromMicroseconds(row.integer(5));
  account.disabled = row.integer(6) != 0;
  // The column stays null until createSession() records a first login, and lastLoginAt is then
  // left unset.
  if (!row.isNull(7)) {
    account.lastLoginAt = timeFromMicroseconds(row.integer(7));
  }
  return account;
}

// Two threads may be inside at once: the committer's, which owns writer_, and one caller holding
// readerMutex_. Private helpers that use reader_ either take that mutex themselves (changeAccount,
// changeRows) or expect it held (schoolWalk, selectRows, failed); it is not recursive, so mixing
// the two up would deadlock.
class SqlStore final : public Store {
 public:
  // Members are initialised in the order of their declaration, which puts committer_ last:
  // everything write() touches exists before the committer gets the callback that uses it.
  SqlStore(std::unique_ptr<SqlConnection> writer, std::unique_ptr<SqlConnection> reader)
      : writer_(std::move(writer)),
        reader_(std::move(reader)),
        committer_([this](const std::vector<Upload>& batch) { return write(batch); }) {}

  // Takes no lock of the store. The upload reaches write() later as part of a batch, and `done`
  // goes to the committer along with it.
  void submit(Upload upload, std::function<void(PutStatus)> done) override {
    committer_.submit(std::move(upload), std::move(done));
  }

  std::string lastError() const override { return failure_.get(); }

  // Removes the old uploads and brings both summary tables along in one transaction, so they never
  // disagree with the uploads that remain. An upload received exactly at the cutoff stays. Returns
  // the number of uploads deleted, which may be 0, or nothing on failure.
  std::optional<std::int64_t> purgeBefore(Clock::time_point cutoff) override {
    std::lock_guard lock(readerMutex_);
    const SqlValue before = SqlValue::of(microsecondsSinceEpoch(cutoff));
    // A school whose latest record goes has no record left.
    if (!reader_->begin() ||
        !reader_->run("DELETE FROM schools WHERE latest_received_at < $1", {before})) {
      return failed<std::int64_t>("cannot purge uploads: ");
    }
    if (!reader_->run("DELETE FROM uploads WHERE received_at < $1", {before})) {
      return failed<std::int64_t>("cannot purge uploads: ");
    }
    // Read before any further statement, since changes() speaks of the last one that changed rows
    // and the recount below would replace the number.
    const std::int64_t deleted = reader_->changes();
    // The pairs are emptied and counted again from the remaining uploads, because the DELETE does
    // not tell which pairs its rows belonged to. With nothing deleted the counts still hold and
    // the full count is saved.
    if (deleted > 0 &&
        (!reader_->run("DELETE FROM line_pairs", {}) || !reader_->run(kCountLinePairs, {}))) {
      return failed<std::int64_t>("cannot purge uploads: ");
    }
    if (!reader_->commit()) {
      return failed<std::int64_t>("cannot purge uploads: ");
    }
    return deleted;
  }

  // Visits oldest first, streaming, with the reader's lock held throughout. `visit` must therefore
  // not call a method of this store that takes that lock. Stopping early by returning false still
  // counts as success.
  bool forEach(const std::function<bool(const StoredUpload&)>& visit) override {
    std::lock_guard lock(readerMutex_);
    // Empty labels are enough here: only the stored upload is handed on, and the exit line that
    // readRecord() works out is dropped.
    const bool read = reader_->run(
        std::string("SELECT ") + kRecordColumns + " FROM uploads ORDER BY received_at, id", {},
        [&](const SqlRow& row) { return visit(readRecord(row, {}).stored); }, true);
    // failed() notes the reason and returns an empty optional, so has_value() is false: a short
    // way to report and return false in one expression, used again below.
    return read || failed<bool>("cannot read uploads: ").has_value();
  }

  // Swaps the lists and their name together under the lock, so that no reader pairs new lists with
  // the old name. Stored rows are untouched; relabelExitLines() updates those.
  void useExitLines(std::shared_ptr<const ExitLines> lines, std::string generation) override {
    std::lock_guard lock(labelsMutex_);
    labels_ = {std::move(lines), std::move(generation)};
  }

  // Walks the rows of other generations by rising id, one transaction per batch, until a batch
  // comes back empty. A failure undoes the current batch only; earlier ones are committed, and a
  // later call finds just the rows still under another generation.
  std::optional<std::int64_t> relabelExitLines(std::stop_token stop) override {
    // One copy serves the whole run, so every row gets the line and the generation name of the
    // same lists even if useExitLines() is called meanwhile.
    const ExitLabels labels = currentLabels();
    const SqlValue generation = SqlValue::of(labels.generation);
    // The last id handled. Starting each batch beyond it guarantees progress even when a guarded
    // update below changed nothing and the row still carries another generation.
    std::int64_t after = 0;
    std::int64_t relabelled = 0;
    for (;;) {
      // Taken anew for each batch and released at its end, which gives other calls a chance to use
      // the reader during a long run.
      std::lock_guard lock(readerMutex_);
      struct Label {
        std::int64_t id;
        std::int64_t dns;
        std::int64_t exit;
        std::int64_t mismatch;
        // The exit code and generation as read, needed to check that the row is unchanged and to
        // know which pair loses the record.
        std::int64_t exitBefore;
        std::string generationBefore;
      };
      std::vector<Label> batch;
      PairChanges pairs;
      const bool read =
          reader_->begin() &&
          reader_->run(
              "SELECT id, caller_address, dns_line, exit_line, exit_generation FROM uploads"
              " WHERE id > $1 AND"
              " exit_generation <> $2 ORDER BY id LIMIT $3",
              {SqlValue::of(after), generation,
               SqlValue::of(static_cast<std::int64_t>(kRelabelBatchRows))},
              [&](const SqlRow& row) {
                // The caller's address is looked up again, while the DNS code is kept as stored;
                // the mismatch flag depends on both and is worked out anew.
                const std::optional<Line> exit = labels.exitOf(row.text(1));
                const std::int64_t dns = row.integer(2);
                batch.push_back({row.integer(0), dns, exitLineCode(exit),
                                 mismatch(dnsLineOfCode(dns), exit) ? 1 : 0, row.integer(3),
                                 row.text(4)});
                return true;
              });
      if (!read) {
        return failed<std::int64_t>("cannot relabel exit lines: ");
      }
      // Only a row still as it was read: another collector relabelling at
      // the same time has counted its own change of the row's pair.
      for (const Label& label : batch) {
        if (!reader_->run("UPDATE uploads SET exit_line = $1, mismatch = $2,"
                          " exit_generation = $3 WHERE id = $4 AND exit_line = $5 AND"
                          " exit_generation = $6",
                          {SqlValue::of(label.exit), SqlValue::of(label.mismatch), generation,
                           SqlValue::of(label.id), SqlValue::of(label.exitBefore),
                           SqlValue::of(label.generationBefore)})) {
          return failed<std::int64_t>("cannot relabel exit lines: ");
        }
        // No row changed means that it was altered or deleted since it was read, so its pair must
        // not be counted here.
        if (reader_->changes() == 1) {
          // Moves one record between pairs: a row with DNS code 0 going from exit code 4 to 2
          // takes one from (0, 4) and adds one to (0, 2). If the exit code stays the same, the two
          // steps cancel and no pair is written.
          --pairs[{label.dns, label.exitBefore}];
          ++pairs[{label.dns, label.exit}];
        }
      }
      // Runs for an empty batch as well, so that the transaction opened for the query is closed
      // before the return below.
      if (!applyPairChanges(*reader_, pairs) || !reader_->commit()) {
        return failed<std::int64_t>("cannot relabel exit lines: ");
      }
      if (batch.empty()) {
        return relabelled;
      }
      // Counts the rows read, including those whose guarded update changed nothing.
      relabelled += static_cast<std::int64_t>(batch.size());
      after = batch.back().id;
      // Looked at only after a commit, so a stop never leaves a batch half done.
      if (stop.stop_requested()) {
        return relabelled;
      }
    }
  }

  // Returns a page newest first, whichever way it was reached, with flags for whether more records
  // lie on either side. Without `start` the page begins at the newest record; otherwise it holds
  // those strictly older or newer than that key.
  std::optional<RecordPage> recordPage(const RecordSelection& selection,
                                       const std::optional<PageKey>& start,
                                       std::size_t limit) override {
    // A limit of 0 becomes 1, so that a page without rows means that nothing matched.
    limit = std::clamp<std::size_t>(limit, 1, kMaxPageRecords);
    const ExitLabels labels = currentLabels();
    std::lock_guard lock(readerMutex_);
    const bool newer = start && !start->older;
    RecordPage page;
    // Chosen once and used for both the page and the look beyond its edge.
    const std::optional<SchoolWalk> walk = schoolWalk(selection);
    if (!walk || !selectRows(selection, *walk, start, limit + 1, labels, page.rows)) {
      return failed<RecordPage>("cannot read records: ");
    }
    // One row more than the page was asked for. With a limit of 50, 51 rows back mean that the
    // walk goes on, and the 51st is cut off; 50 or fewer mean that it ended.
    const bool more = page.rows.size() > limit;
    page.rows.resize(std::min(page.rows.size(), limit));
    if (newer) {
      // A walk towards newer records reads oldest first, to get those next to `start` and not the
      // newest of all. The extra row is cut before reversing, as it lies at the far, newest end.
      std::reverse(page.rows.begin(), page.rows.end());
      page.moreNewer = more;
    } else {
      page.moreOlder = more;
    }
    // The other side: any selected record beyond the page's edge there.
    if (start && !page.rows.empty()) {
      // The edge on the side the reader came from: the oldest row after a step to newer records,
      // the newest after a step to older ones. One matching row past it is enough to set the flag.
      const StoredRecord& edge = newer ? page.rows.back() : page.rows.front();
      std::vector<SqlValue> beyondParams;
      Where beyond(beyondParams);
      addSelection(beyond, selection, *reader_, *walk);
      beyond.add(newer ? "(received_at, id) < (?, ?)" : "(received_at, id) > (?, ?)",
                 {SqlValue::of(microsecondsSinceEpoch(edge.stored.upload.receivedAt)),
                  SqlValue::of(edge.stored.id)});
      bool any = false;
      if (!reader_->run("SELECT 1 FROM uploads" + beyond.text() + " LIMIT 1", beyondParams,
                        [&](const SqlRow&) {
                          any = true;
                          // Ends the visit after the first row, which run() does not treat as a
                          // failure.
                          return false;
                        })) {
        return failed<RecordPage>("cannot read records: ");
      }
      (newer ? page.moreOlder : page.moreNewer) = any;
    }
    return page;
  }

  // Finds a record and up to `earlierLimit` earlier ones of the same school, newest first. `ok`
  // tells a failure from an unknown id: the latter gives ok with no record.
  RecordLookup recordWithEarlier(std::int64_t id, std::size_t earlierLimit) override {
    const ExitLabels labels = currentLabels();
    std::lock_guard lock(readerMutex_);
    RecordLookup lookup;
    // Makes a row visitor that appends to the given vector, so both queries read their rows alike.
    const auto collect = [&](std::vector<StoredRecord>& into) {
      return [&](const SqlRow& row) {
        into.push_back(readRecord(row, labels));
        return true;
      };
    };
    std::vector<StoredRecord> found;
    if (!reader_->run(std::string("SELECT ") + kRecordColumns + " FROM uploads WHERE id = $1",
                      {SqlValue::of(id)}, collect(found))) {
      failed<bool>("cannot read a record: ");
      return lookup;
    }
    // Skipped for an unknown id, which has no school to search by, and when no earlier records are
    // wanted.
    if (!found.empty() && earlierLimit > 0) {
      // Refers into `found`, so the record is moved into the result only after this query has used
      // it.
      const StoredRecord& record = found.front();
      // Comparing the time and then the id leaves out the record itself and puts records received
      // in the same microsecond in a definite order.
      if (!reader_->run(
              std::string("SELECT ") + kRecordColumns +
                  " FROM uploads WHERE school = $1 AND (received_at, id) < ($2, $3)"
                  " ORDER BY received_at DESC, id DESC LIMIT $4",
              {SqlValue::of(record.stored.upload.record.School),
               SqlValue::of(microsecondsSinceEpoch(record.stored.upload.receivedAt)),
               SqlValue::of(record.stored.id),
               SqlValue::of(static_cast<std::int64_t>(std::min(earlierLimit, kMaxPageRecords)))},
              collect(lookup.earlier))) {
        failed<bool>("cannot read a record: ");
        return lookup;
      }
    }
    if (!found.empty()) {
      lookup.record = std::move(found.front());
    }
    lookup.ok = true;
    return lookup;
  }

  // A batch at a time, the reader free between them, so that a slow
  // reader of a long export keeps no other query waiting. Records stored
  // after the first batch are newer than it, so not visited.
  bool forEachRecord(const RecordSelection& selection,
                     const std::function<bool(const StoredRecord&)>& visit) override {
    std::optional<SchoolWalk> walk;
    {
      // Held only for the choice of the walk, which then serves all batches.
      std::lock_guard lock(readerMutex_);
      walk = schoolWalk(selection);
      if (!walk) {
        return failed<bool>("cannot read records: ").has_value();
      }
    }
    std::optional<PageKey> after;
    for (;;) {
      std::vector<StoredRecord> batch;
      {
        // Copied for each batch, so lists that change during a long export apply from the next
        // batch on.
        const ExitLabels labels = currentLabels();
        std::lock_guard lock(readerMutex_);
        if (!selectRows(selection, *walk, after, kExportBatchRows, labels, batch)) {
          return failed<bool>("cannot read records: ").has_value();
        }
      }
      // The reader's lock is free here, so `visit` may take its time or call the store.
      for (const StoredRecord& record : batch) {
        if (!visit(record)) {
          return true;
        }
      }
      // A short batch is the last. When the total is a multiple of the batch size, one more query
      // finds nothing: 1000 records take batches of 500, 500 and 0.
      if (batch.size() < kExportBatchRows) {
        return true;
      }
      const StoredRecord& last = batch.back();
      // The next batch starts strictly older than the last record visited, so none is repeated.
      // The time goes back to the same microseconds that the column holds.
      after = PageKey{microsecondsSinceEpoch(last.stored.upload.receivedAt), last.stored.id, true};
    }
  }

  // Runs four queries in turn and skips the rest once one fails. Pairs and schools come from the
  // summary tables, so their cost does not grow with the number of uploads.
  std::optional<Overview> overview() override {
    const ExitLabels labels = currentLabels();
    std::lock_guard lock(readerMutex_);
    Overview overview;
    const bool read =
        reader_->run(
            "SELECT dns_line, exit_line, records FROM line_pairs WHERE records > 0"
            " ORDER BY records DESC, dns_line, exit_line",
            {},
            [&](const SqlRow& row) {
              // A pair whose records have all moved away keeps its row with a count of 0, which
              // the condition on records leaves out.
              overview.pairs.push_back(
                  {dnsLineOfCode(row.integer(0)), exitLineOfCode(row.integer(1)), row.integer(2)});
              return true;
            }) &&
        // The schools table alone, a row per school: the exit line from
        // the current lists, as a record read shows it.
        reader_->run(
            "SELECT name, latest_id, latest_received_at, latest_dns_line, latest_caller_address"
            " FROM schools ORDER BY latest_received_at DESC, latest_id DESC LIMIT " +
                std::to_string(kOverviewSchools),
            {},
            [&](const SqlRow& row) {
              overview.schools.push_back(
                  {row.text(0), row.integer(1), timeFromMicroseconds(row.integer(2)),
                   dnsLineOfCode(row.integer(3)), labels.exitOf(row.text(4))});
              return true;
            }) &&
        reader_->run("SELECT count(*) FROM schools", {},
                     [&](const SqlRow& row) {
                       // Counted separately because the list above stops at kOverviewSchools.
                       overview.schoolCount = row.integer(0);
                       return true;
                     }) &&
        reader_->run("SELECT max(received_at) FROM uploads", {}, [&](const SqlRow& row) {
          // max() over an empty table still gives one row, holding null; lastUpload then stays
          // unset.
          if (!row.isNull(0)) {
            overview.lastUpload = timeFromMicroseconds(row.integer(0));
          }
          return true;
        });
    if (!read) {
      return failed<Overview>("cannot count records: ");
    }
    return overview;
  }

  // Leaves the check for a taken name to the database, so two callers adding the same name cannot
  // both succeed. The creation time also serves as the first update time.
  AccountChange addAccount(const std::string& name, const std::string& role,
                           const std::string& passwordHash, Clock::time_point now) override {
    std::lock_guard lock(readerMutex_);
    const SqlValue at = SqlValue::of(microsecondsSinceEpoch(now));
    if (!reader_->run("INSERT INTO accounts (name, role, password_hash, created_at, updated_at)"
                      " VALUES ($1, $2, $3, $4, $4) ON CONFLICT (name) DO NOTHING",
                      {SqlValue::of(name), SqlValue::of(role), SqlValue::of(passwordHash), at})) {
      failed<bool>("cannot add an account: ");
      return AccountChange::failed;
    }
    // A name already taken changes no row and raises no error, so the count alone tells the two
    // cases apart.
    return reader_->changes() == 1 ? AccountChange::done : AccountChange::exists;
  }

  // The outer optional is empty when the store failed, the inner one when no account has that
  // name. Callers must check them in that order.
  std::optional<std::optional<Account>> findAccount(const std::string& name) override {
    std::lock_guard lock(readerMutex_);
    std::optional<Account> found;
    if (!reader_->run(std::string("SELECT ") + kAccountColumns + " FROM accounts WHERE name = $1",
                      {SqlValue::of(name)}, [&](const SqlRow& row) {
                        found = readAccount(row);
                        return false;
                      })) {
      return failed<std::optional<Account>>("cannot read accounts: ");
    }
    // Wraps `found` even when it is empty, so the outer optional has a value here.
    return found;
  }

  std::optional<std::vector<Account>> accounts() override {
    std::lock_guard lock(readerMutex_);
    std::vector<Account> all;
    if (!reader_->run(std::string("SELECT ") + kAccountColumns + " FROM accounts ORDER BY name", {},
                      [&](const SqlRow& row) {
                        all.push_back(readAccount(row));
                        return true;
                      })) {
      return failed<std::vector<Account>>("cannot read accounts: ");
    }
    return all;
  }

  AccountChange setAccountRole(const std::string& name, const std::string& role,
                               Clock::time_point now) override {
    // The name must come first in the parameters: changeAccount() hands the first one to its
    // second statement. The same holds for the two methods below.
    return changeAccount(
        "UPDATE accounts SET role = $2, updated_at = $3 WHERE name = $1",
        {SqlValue::of(name), SqlValue::of(role), SqlValue::of(microsecondsSinceEpoch(now))});
  }

  AccountChange setAccountPassword(const std::string& name, const std::string& passwordHash,
                                   Clock::time_point now) override {
    return changeAccount("UPDATE accounts SET password_hash = $2, updated_at = $3 WHERE name = $1",
                         {SqlValue::of(name), SqlValue::of(passwordHash),
                          SqlValue::of(microsecondsSinceEpoch(now))});
  }

  AccountChange setAccountDisabled(const std::string& name, bool disabled,
                                   Clock::time_point now) override {
    // Disabling also revokes the account's sessions in the same transaction. Enabling passes no
    // second statement, so sessions revoked earlier stay revoked and a new login is needed.
    return changeAccount("UPDATE accounts SET disabled = $2, updated_at = $3 WHERE name = $1",
                         {SqlValue::of(name), SqlValue::of(std::int64_t{disabled ? 1 : 0}),
                          SqlValue::of(microsecondsSinceEpoch(now))},
                         disabled ? "UPDATE sessions SET revoked = 1 WHERE account_id IN"
                                    " (SELECT id FROM accounts WHERE name = $1)"
                                  : nullptr);
  }

  AccountChange removeAccount(const std::string& name) override {
    std::lock_guard lock(readerMutex_);
    const SqlValue named = SqlValue::of(name);
    // The sessions go first, while the account's row is still there for the subquery to turn the
    // name into an id.
    if (!reader_->begin() ||
        !reader_->run("DELETE FROM sessions WHERE account_id IN"
                      " (SELECT id FROM accounts WHERE name = $1)",
                      {named}) ||
        !reader_->run("DELETE FROM accounts WHERE name = $1", {named})) {
      failed<bool>("cannot remove an account: ");
      return AccountChange::failed;
    }
    // Refers to the DELETE on accounts, the last statement run. An unknown name is no failure: the
    // transaction commits without a change and the result is notFound.
    const bool removed = reader_->changes() == 1;
    if (!reader_->commit()) {
      failed<bool>("cannot remove an account: ");
      return AccountChange::failed;
    }
    return removed ? AccountChange::done : AccountChange::notFound;
  }

  // The new session and the account's login time are written together or not at all. last_seen_at
  // starts equal to created_at.
  bool createSession(const std::string& tokenHash, std::int64_t accountId, Clock::time_point now,
                     Clock::time_point expiresAt) override {
    std::lock_guard lock(readerMutex_);
    const SqlValue at = SqlValue::of(microsecondsSinceEpoch(now));
    const bool created =
        reader_->begin() &&
        reader_->run(
            "INSERT INTO sessions (token_hash, account_id, created_at, last_seen_at,"
            " expires_at) VALUES ($1, $2, $3, $3, $4)",
            {SqlValue::of(tokenHash), SqlValue::of(accountId), at,
             SqlValue::of(microsecondsSinceEpoch(expiresAt))}) &&
        reader_->run("UPDATE accounts SET last_login_at = $2 WHERE id = $1",
                     {SqlValue::of(accountId), at}) &&
        reader_->commit();
    return created || failed<bool>("cannot create a session: ").has_value();
  }

  // Finds a session only while it is not revoked, not expired and its account is enabled. Name and
  // role come from the account's row, so a changed role shows at the next lookup. As in
  // findAccount(), the outer optional stands for the store and the inner for the session.
  std::optional<std::optional<SessionRecord>> findSession(const std::string& tokenHash,
                                                          Clock::time_point now) override {
    std::lock_guard lock(readerMutex_);
    std::optional<SessionRecord> found;
    if (!reader_->run(
            "SELECT s.token_hash, s.account_id, a.name, a.role, s.created_at, s.last_seen_at,"
            " s.expires_at FROM sessions s JOIN accounts a ON a.id = s.account_id"
            " WHERE s.token_hash = $1 AND s.revoked = 0 AND s.expires_at > $2"
            " AND a.disabled = 0",
            {SqlValue::of(tokenHash), SqlValue::of(microsecondsSinceEpoch(now))},
            [&](const SqlRow& row) {
              found = SessionRecord{row.text(0),
                                    row.integer(1),
                                    row.text(2),
                                    row.text(3),
                                    timeFromMicroseconds(row.integer(4)),
                                    timeFromMicroseconds(row.integer(5)),
                                    timeFromMicroseconds(row.integer(6))};
              return false;
            })) {
      return failed<std::optional<SessionRecord>>("cannot read sessions: ");
    }
    return found;
  }

  // True means that the statement ran, not that such a session exists; the same goes for
  // revokeSession().
  bool touchSession(const std::string& tokenHash, Clock::time_point now) override {
    return changeRows("UPDATE sessions SET last_seen_at = $2 WHERE token_hash = $1",
                      {SqlValue::of(tokenHash), SqlValue::of(microsecondsSinceEpoch(now))})
        .has_value();
  }

  bool revokeSession(const std::string& tokenHash) override {
    // Only marks the row, which findSession() then ignores; purgeSessions() deletes it later.
    return changeRows("UPDATE sessions SET revoked = 1 WHERE token_hash = $1",
                      {SqlValue::of(tokenHash)})
        .has_value();
  }

  std::optional<std::int64_t> revokeSessions(std::int64_t accountId) override {
    // Leaving out sessions already revoked makes the returned number that of the sessions this
    // call ended.
    return changeRows("UPDATE sessions SET revoked = 1 WHERE account_id = $1 AND revoked = 0",
                      {SqlValue::of(accountId)});
  }

  std::optional<std::int64_t> purgeSessions(Clock::time_point now,
                                            Clock::time_point idleBefore) override {
    // The expiry test is the exact opposite of findSession()'s: a session that expires at `now` is
    // no longer found there and is deleted here. Long idle sessions are removed only by this call,
    // as findSession() does not look at last_seen_at.
    return changeRows(
        "DELETE FROM sessions WHERE revoked = 1 OR expires_at <= $1 OR last_seen_at < $2",
        {SqlValue::of(microsecondsSinceEpoch(now)),
         SqlValue::of(microsecondsSinceEpoch(idleBefore))});
  }

  // A key without a row gives a default LoginFailures, not an empty optional; empty means that the
  // store failed.
  std::optional<LoginFailures> loginFailures(const std::string& key) override {
    std::lock_guard lock(readerMutex_);
    LoginFailures found;
    if (!reader_->run("SELECT failures, last_failure_at FROM login_failures WHERE key = $1",
                      {SqlValue::of(key)}, [&](const SqlRow& row) {
                        found = {row.integer(0), timeFromMicroseconds(row.integer(1))};
                        return false;
                      })) {
      return failed<LoginFailures>("cannot read failed logins: ");
    }
    return found;
  }

  bool noteLoginFailure(const std::string& key, Clock::time_point now) override {
    // The database does the adding, so two failures noted at once for a key that stands at 2 bring
    // it to 4, where reading and writing back could lose one.
    return changeRows(
               "INSERT INTO login_failures (key, failures, last_failure_at) VALUES ($1, 1, $2)"
               " ON CONFLICT (key) DO UPDATE SET failures = login_failures.failures + 1,"
               " last_failure_at = excluded.last_failure_at",
               {SqlValue::of(key), SqlValue::of(microsecondsSinceEpoch(now))})
        .has_value();
  }

  bool forgetLoginFailures(const std::string& key) override {
    // Succeeds as well when the key had no failures noted.
    return changeRows("DELETE FROM login_failures WHERE key = $1", {SqlValue::of(key)}).has_value();
  }

  std::optional<std::int64_t> purgeLoginFailures(Clock::time_point before) override {
    return changeRows("DELETE FROM login_failures WHERE last_failure_at < $1",
                      {SqlValue::of(microsecondsSinceEpoch(before))});
  }

 private:
  // How the selection's school filter is best walked, from the number of
  // its schools' records, counted up to kSchoolWalkRecords; nothing when
  // the store failed. The reader's lock is held.
  std::optional<SchoolWalk> schoolWalk(const RecordSelection& selection) {
    // Without a school filter addSelection() never looks at the walk, so either value would do and
    // the count is saved.
    if (selection.school.empty()) {
      return SchoolWalk::bySchool;
    }
    std::int64_t records = 0;
    // The inner LIMIT lets the count stop early: a filter that matches a great many records costs
    // no more than kSchoolWalkRecords of them.
    if (!reader_->run(
            "SELECT count(*) FROM (SELECT 1 FROM uploads WHERE school IN " +
                schoolsNamed(*reader_, "$1") + " LIMIT $2) AS counted",
            {SqlValue::of(containsPattern(selection.school)), SqlValue::of(kSchoolWalkRecords)},
            [&](const SqlRow& row) {
              records = row.integer(0);
              return false;
            })) {
      return std::nullopt;
    }
    // Reaching the cap means that many records or more, so only a count below it is exact and
    // small enough to sort.
    return records < kSchoolWalkRecords ? SchoolWalk::bySchool : SchoolWalk::newestFirst;
  }

  // At most `limit` selected records from `start` (the newest when none) into
  // `rows`, in the order of the walk: newest first, oldest first for a
  // `newer` start. The reader's lock is held.
  bool selectRows(const RecordSelection& selection, SchoolWalk walk,
                  const std::optional<PageKey>& start, std::size_t limit, const ExitLabels& labels,
                  std::vector<StoredRecord>& rows) {
    const bool newer = start && !start->older;
    std::vector<SqlValue> params;
    Where where(params);
    addSelection(where, selection, *reader_, walk);
    if (start) {
      where.add(newer ? "(received_at, id) > (?, ?)" : "(received_at, id) < (?, ?)",
                {SqlValue::of(start->receivedAtMicros), SqlValue::of(start->id)});
    }
    // Goes in after all conditions, so its number is the size of the list. With a school filter
    // and a start key, the pattern is $1, the key $2 and $3, and the limit $4.
    params.push_back(SqlValue::of(static_cast<std::int64_t>(limit)));
    // Both columns run the same way, matching the pair comparison above; the rows nearest to
    // `start` therefore come first and the limit keeps those.
    const std::string order = newer ? " ASC" : " DESC";
    const std::string sql = std::string("SELECT ") + kRecordColumns + " FROM uploads" +
                            where.text() + " ORDER BY received_at" + order + ", id" + order +
                            " LIMIT $" + std::to_string(params.size());
    return reader_->run(sql, params, [&](const SqlRow& row) {
      rows.push_back(readRecord(row, labels));
      return true;
    });
  }

  ExitLabels currentLabels() const {
    // The lock covers just the copy. Callers work on their own labels afterwards, and the lists
    // live as long as that copy.
    std::lock_guard lock(labelsMutex_);
    return labels_;
  }

  // A row of kRecordColumns; its exit line the current lists', looked up
  // anew when the row was labelled under other lists.
  static StoredRecord readRecord(const SqlRow& row, const ExitLabels& labels) {
    StoredRecord record;
    record.stored.id = row.integer(0);
    Upload& upload = record.stored.upload;
    upload.receivedAt = timeFromMicroseconds(row.integer(1));
    upload.callerAddress = row.text(2);
    upload.host = row.text(3);
    upload.body = row.text(4);
    // The eight members fill columns 5 to 12, which leaves 13 to 15 for the codes and the
    // generation read below. kRecordColumns and members() have to keep the same order.
    int column = 5;
    for (std::string* member : members(upload.record)) {
      *member = row.text(column++);
    }
    record.dns = dnsLineOfCode(row.integer(13));
    // The stored code is taken only if it was made under these same lists. The fresh lookup
    // changes what is returned, not the row.
    record.exit = row.text(15) == labels.generation ? exitLineOfCode(row.integer(14))
                                                    : labels.exitOf(upload.callerAddress);
    return record;
  }

  // The writer thread's: one transaction for the whole batch.
  bool write(const std::vector<Upload>& batch) {
    // One deadline, fixed before the first statement, covers the whole batch rather than each
    // statement afresh.
    writer_->limitTo(std::chrono::steady_clock::now() + kDatabaseStatementTimeout);
    const bool written = writeInTime(batch);
    // Lifted after success and failure alike, so that a passed deadline does not carry over to
    // later statements.
    writer_->limitTo(std::chrono::steady_clock::time_point::max());
    return written;
  }

  bool writeInTime(const std::vector<Upload>& batch) {
    // One copy for the batch, so each row's exit code and generation name come from the same
    // lists.
    const ExitLabels labels = currentLabels();
    if (!writer_->begin()) {
      return failedOn(*writer_, "cannot store uploads: ");
    }
    // Adds up the batch's pairs in memory: 20 uploads with the same two codes become one statement
    // that adds 20.
    PairChanges pairs;
    for (const Upload& upload : batch) {
      const DnsLine dns = dnsLine(upload.record.C4Result);
      const std::optional<Line> exit = labels.exitOf(upload.callerAddress);
      const std::int64_t receivedAt = microsecondsSinceEpoch(upload.receivedAt);
      // The body is bound as bytes, because it is kept as received and need not be valid UTF-8;
      // the other strings are bound as text.
      std::vector<SqlValue> params = {SqlValue::of(receivedAt), SqlValue::of(upload.callerAddress),
                                      SqlValue::of(upload.host), SqlValue::ofBytes(upload.body)};
      for (const std::string* member : members(upload.record)) {
        params.push_back(SqlValue::of(*member));
      }
      params.push_back(SqlValue::of(std::int64_t{dnsLineCode(dns)}));
      params.push_back(SqlValue::of(std::int64_t{exitLineCode(exit)}));
      params.push_back(SqlValue::of(std::int64_t{mismatch(dns, exit) ? 1 : 0}));
      params.push_back(SqlValue::of(labels.generation));
      ++pairs[{dnsLineCode(dns), exitLineCode(exit)}];
      std::int64_t id = 0;
      if (!writer_->run(kInsert, params,
                        [&](const SqlRow& row) {
                          id = row.integer(0);
                          return true;
                        }) ||
          !writer_->run(
              kKeepLatest,
              {SqlValue::of(upload.record.School), SqlValue::of(id), SqlValue::of(receivedAt),
               SqlValue::of(std::int64_t{dnsLineCode(dns)}), SqlValue::of(upload.callerAddress)})) {
        // One failed upload undoes the whole batch, so the result given to the committer holds for
        // all of its uploads.
        return failedOn(*writer_, "cannot store uploads: ");
      }
    }
    // The pair counts commit together with the rows they count. If either step fails, failedOn()
    // rolls back and supplies the false result.
    return (applyPairChanges(*writer_, pairs) && writer_->commit()) ||
           failedOn(*writer_, "cannot store uploads: ");
  }

  // Runs `sql`, and then `alsoSql` if given, in one transaction. The first parameter must be the
  // account's name, the only value the second statement gets.
  AccountChange changeAccount(const char* sql, std::vector<SqlValue> params,
                              const char* alsoSql = nullptr) {
    std::lock_guard lock(readerMutex_);
    if (!reader_->begin() || !reader_->run(sql, params)) {
      failed<bool>("cannot change an account: ");
      return AccountChange::failed;
    }
    // Read before `alsoSql` runs, which would replace the count with its number of sessions.
    const bool found = reader_->changes() == 1;
    if ((alsoSql != nullptr && !reader_->run(alsoSql, {params.front()})) || !reader_->commit()) {
      failed<bool>("cannot change an account: ");
      return AccountChange::failed;
    }
    return found ? AccountChange::done : AccountChange::notFound;
  }

  // One statement on the reader that changes rows (sessions, failed
  // logins); the number changed.
  std::optional<std::int64_t> changeRows(const char* sql, const std::vector<SqlValue>& params) {
    // Opens no transaction, as a single statement takes effect as a whole or not at all. Zero rows
    // changed is a success with the value 0.
    std::lock_guard lock(readerMutex_);
    if (!reader_->run(sql, params)) {
      return failed<std::int64_t>("cannot write: ");
    }
    return reader_->changes();
  }

  // Notes why the reader failed and ends its transaction; nothing.
  template <typename T>
  std::optional<T> failed(const std::string& what) {
    // Touches reader_, so the caller must hold readerMutex_. T only fits the empty result to the
    // caller's return type.
    failedOn(*reader_, what);
    return std::nullopt;
  }

  bool failedOn(SqlConnection& db, const std::string& what) {
    // The error is taken before the rollback, which is a further operation on the connection and
    // might replace it. A later success does not clear the note, so lastError() may describe an
    // older failure.
    failure_.set(what + db.error());
    db.rollback();
    return false;
  }

  std::unique_ptr<SqlConnection> writer_;  // the writer thread's alone
  // Guards reader_ and its transactions: without it, another call's statements could slip into an
  // open transaction or change the count that changes() returns.
  std::mutex readerMutex_;
  std::unique_ptr<SqlConnection> reader_;  // every other call, one at a time
  // Mutable because currentLabels() is const yet has to lock it.
  mutable std::mutex labelsMutex_;
  ExitLabels labels_;
  FailureNote failure_;
  GroupCommitter committer_;  // last: its thread ends before the rest goes
};

}  // namespace

// Takes over both connections, which must not be null. They have to be separate ones, since the
// committer's thread uses the writer while callers use the reader.
std::unique_ptr<Store> makeSqlStore(std::unique_ptr<SqlConnection> writer,
                                    std::unique_ptr<SqlConnection> reader) {
  return std::make_unique<SqlStore>(std::move(writer), std::move(reader));
}

}  // namespace netcheck::collector
