#include "collector/store/store.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "collector/store/migrations.hpp"
#include "common/record_lines.hpp"
#include "tests/support/postgres_server.hpp"
#include "tests/support/test_support.hpp"

namespace netcheck::collector {
namespace {

using namespace std::chrono_literals;
using test::PostgresServer;
using test::Slack;
using test::slack;

enum class Engine { sqlite, postgresql };

struct EngineCase {
  const char* name;
  Engine engine;
};

void PrintTo(const EngineCase& c, std::ostream* out) {
  *out << c.name;
}

// A time of whole microseconds, as the store keeps it.
Clock::time_point at(std::int64_t microseconds) {
  return Clock::time_point(std::chrono::microseconds(microseconds));
}
const std::int64_t kSomeTime = 1'800'000'000'000'000;  // 2027-01-15

Upload upload(std::string school, Clock::time_point receivedAt) {
  Upload u;
  u.record = {std::move(school),
              "192.0.2.10",
              "198.51.100.7",
              "192.0.2.53",
              "eth0|192.0.2.10|",
              "default via 192.0.2.1 dev eth0",
              "eth0",
              "电信"};
  u.body = encodeClientData(u.record);
  u.receivedAt = receivedAt;
  u.callerAddress = "203.0.113.9";
  u.host = "collector.example.org";
  return u;
}

// Compares field by field, without printing a mebibyte when one differs.
void expectSame(const Upload& got, const Upload& want) {
  const auto same = [](const char* what, const std::string& a, const std::string& b) {
    EXPECT_TRUE(a == b) << what << ": " << a.size() << " bytes read back, " << b.size()
                        << " put; first bytes read back: " << a.substr(0, 80);
  };
  same("body", got.body, want.body);
  same("caller address", got.callerAddress, want.callerAddress);
  same("host", got.host, want.host);
  same("school", got.record.School, want.record.School);
  same("local_ip", got.record.LocalIP, want.record.LocalIP);
  same("public_ip", got.record.PublicIP, want.record.PublicIP);
  same("configured_dns", got.record.ConfiguredDNS, want.record.ConfiguredDNS);
  same("interfaces_info", got.record.InterfacesInfo, want.record.InterfacesInfo);
  same("routes", got.record.Routes, want.record.Routes);
  same("outbound_if", got.record.OutboundIF, want.record.OutboundIF);
  same("c4_result", got.record.C4Result, want.record.C4Result);
  EXPECT_TRUE(got.receivedAt == want.receivedAt);
}

// The limit on how long a store may keep a caller waiting for an outcome.
std::chrono::milliseconds outcomeBound() {
  return std::chrono::milliseconds(kDatabaseStatementTimeout) + slack(Slack::kLong);
}

// The same cases against each engine: SQLite in a temporary directory, and a
// PostgreSQL server the test starts for itself.
class StoreTest : public testing::TestWithParam<EngineCase> {
 protected:
  void SetUp() override {
    if (GetParam().engine == Engine::sqlite) {
      location_ = (dir_ / "uploads.db").string();
      return;
    }
    server_ = std::make_unique<PostgresServer>();
    if (!server_->available()) {
      NETCHECK_SKIP_UNLESS_CI(server_->missing());
    }
    ASSERT_TRUE(server_->start()) << test::readFile(server_->log());
    location_ = server_->url();
  }

  void TearDown() override {
    if (savedLimit_) {
      ::setrlimit(RLIMIT_FSIZE, &*savedLimit_);
      ::signal(SIGXFSZ, SIG_DFL);
    }
  }

  std::unique_ptr<Store> open(SchemaAccess access = SchemaAccess::upgrade) {
    OpenResult opened = openStore(location_, access);
    EXPECT_TRUE(opened.store) << opened.error;
    return std::move(opened.store);
  }

  // Runs `sql` on the database beside the store, and returns the first
  // column of its first row as a number (0 without one).
  long long query(const std::string& sql) {
    if (GetParam().engine == Engine::sqlite) {
      sqlite3* db = nullptr;
      long long value = 0;
      EXPECT_EQ(sqlite3_open(location_.c_str(), &db), SQLITE_OK);
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        const int step = sqlite3_step(statement);
        EXPECT_TRUE(step == SQLITE_ROW || step == SQLITE_DONE) << sqlite3_errmsg(db);
        value = step == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;
      } else {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
      }
      sqlite3_finalize(statement);
      sqlite3_close(db);
      return value;
    }
    PGconn* conn = PQconnectdb(location_.c_str());
    PGresult* result = PQexec(conn, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)
        << sql << ": " << PQerrorMessage(conn);
    const long long value = status == PGRES_TUPLES_OK && PQntuples(result) > 0
                                ? std::atoll(PQgetvalue(result, 0, 0))
                                : 0;
    PQclear(result);
    PQfinish(conn);
    return value;
  }

  // Makes every commit fail (SQLite: no file may grow or be written; the
  // PostgreSQL server stopped), then lets them succeed again.
  void breakCommits() {
    if (GetParam().engine == Engine::postgresql) {
      ASSERT_TRUE(server_->stop());
      return;
    }
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    savedLimit_ = limit;
    ::signal(SIGXFSZ, SIG_IGN);
    limit.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  void repairCommits() {
    if (GetParam().engine == Engine::postgresql) {
      ASSERT_TRUE(server_->start()) << test::readFile(server_->log());
      return;
    }
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &*savedLimit_), 0);
    savedLimit_.reset();
    ::signal(SIGXFSZ, SIG_DFL);
  }

  static std::vector<StoredUpload> all(Store& store) {
    std::vector<StoredUpload> rows;
    EXPECT_TRUE(store.forEach([&](const StoredUpload& row) {
      rows.push_back(row);
      return true;
    }));
    return rows;
  }

  test::TempDir dir_;
  std::unique_ptr<PostgresServer> server_;
  std::string location_;
  std::optional<rlimit> savedLimit_;
};

TEST_P(StoreTest, ReadsBackEveryByteOldestFirst) {
  Upload chinese = upload("北京市第一中学", at(kSomeTime + 2));
  chinese.record.C4Result = "联通|未知";
  Upload large = upload("Large", at(kSomeTime + 1));
  std::string routes;
  while (routes.size() < (1u << 20)) {
    routes += "10." + std::to_string(routes.size() % 256) + ".0.0/16 via 192.0.2.1 dev eth0\n";
  }
  large.record.Routes = routes;
  large.body = encodeClientData(large.record);
  Upload controls = upload(std::string("\x01\t\n\r\x1f\x7f tab", 10), at(-1));
  // The body as it came, which need not be the record's JSON: NUL bytes and
  // bytes that are not UTF-8 come back as they went.
  const char body[] = "{\"school\":\0\xff\xfe}";
  controls.body = std::string(body, sizeof body - 1);
  controls.callerAddress = "2001:db8::1";

  auto store = open();
  ASSERT_TRUE(store);
  for (const Upload* u : {&chinese, &large, &controls}) {
    EXPECT_EQ(store->put(*u), PutStatus::stored);
  }
  const std::vector<StoredUpload> rows = all(*store);
  ASSERT_EQ(rows.size(), 3u);
  expectSame(rows[0].upload, controls);
  expectSame(rows[1].upload, large);
  expectSame(rows[2].upload, chinese);
  const std::set<std::int64_t> ids = {rows[0].id, rows[1].id, rows[2].id};
  EXPECT_EQ(ids.size(), 3u);

  // forEach stops when asked to.
  int visited = 0;
  EXPECT_TRUE(store->forEach([&](const StoredUpload&) { return ++visited < 2; }));
  EXPECT_EQ(visited, 2);
}

TEST_P(StoreTest, StoresConcurrentSubmitsExactlyOnce) {
  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  auto store = open();
  ASSERT_TRUE(store);
  std::mutex mutex;
  std::condition_variable finished;
  int outcomes = 0;
  int stored = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        store->submit(upload(std::to_string(t * kEach + i), at(kSomeTime + i)),
                      [&](PutStatus status) {
                        std::lock_guard lock(mutex);
                        ++outcomes;
                        stored += status == PutStatus::stored ? 1 : 0;
                        finished.notify_all();
                      });
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(
        finished.wait_for(lock, outcomeBound() * 4, [&] { return outcomes == kThreads * kEach; }))
        << outcomes << " outcomes";
    EXPECT_EQ(stored, kThreads * kEach);
  }
  std::set<std::string> schools;
  std::set<std::int64_t> ids;
  for (const StoredUpload& row : all(*store)) {
    EXPECT_TRUE(schools.insert(row.upload.record.School).second) << row.upload.record.School;
    ids.insert(row.id);
  }
  EXPECT_EQ(schools.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(ids.size(), std::size_t{kThreads * kEach});
}

TEST_P(StoreTest, RefusesAtOnceWhenTheQueueIsFull) {
  auto store = open();
  ASSERT_TRUE(store);
  // The first outcome holds the writer thread, so that the rest queue up.
  std::promise<void> writerHeld;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  store->submit(upload("first", at(kSomeTime)), [&](PutStatus) {
    writerHeld.set_value();
    released.wait_for(outcomeBound());
  });
  ASSERT_EQ(writerHeld.get_future().wait_for(outcomeBound()), std::future_status::ready);

  std::atomic<int> stored = 0;
  for (std::size_t i = 0; i < kMaxQueuedUploads; ++i) {
    store->submit(upload("queued", at(kSomeTime)),
                  [&](PutStatus status) { stored += status == PutStatus::stored ? 1 : 0; });
  }
  std::optional<PutStatus> extra;
  store->submit(upload("one too many", at(kSomeTime)), [&](PutStatus status) { extra = status; });
  EXPECT_EQ(extra, PutStatus::unavailable);
  release.set_value();
  // Every queued upload is written before the store goes.
  store.reset();
  EXPECT_EQ(stored, static_cast<int>(kMaxQueuedUploads));
}

TEST_P(StoreTest, RefusesTextTheColumnsCannotHoldAndGoesOn) {
  struct Case {
    const char* name;
    void (*spoil)(Upload&);
  };
  const Case cases[] = {
      {"NUL in a member", [](Upload& u) { u.record.School = std::string("a\0b", 3); }},
      {"member not UTF-8", [](Upload& u) { u.record.Routes = "\xff\xfe"; }},
      {"host not UTF-8", [](Upload& u) { u.host = "\xc3"; }},
  };
  auto store = open();
  ASSERT_TRUE(store);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upload spoilt = upload("spoilt", at(kSomeTime));
    c.spoil(spoilt);
    EXPECT_EQ(store->put(spoilt), PutStatus::unavailable);
  }
  EXPECT_EQ(store->put(upload("fine", at(kSomeTime))), PutStatus::stored);
  const auto rows = all(*store);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].upload.record.School, "fine");
}

TEST_P(StoreTest, PurgesWhatCameBeforeTheCutoff) {
  auto store = open();
  ASSERT_TRUE(store);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(store->put(upload(std::to_string(i), at(kSomeTime + i))), PutStatus::stored);
  }
  EXPECT_EQ(store->purgeBefore(at(kSomeTime + 1)), 1);
  EXPECT_EQ(store->purgeBefore(at(kSomeTime + 1)), 0);
  const auto rows = all(*store);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].upload.record.School, "1");
  EXPECT_EQ(rows[1].upload.record.School, "2");
}

TEST_P(StoreTest, UsesOnlyItsOwnSchemaVersion) {
  // No schema yet: the server refuses it and creates nothing.
  OpenResult none = openStore(location_, SchemaAccess::useAsIs);
  EXPECT_FALSE(none.store);
  EXPECT_NE(none.error.find("run `netcheck-collector migrate`"), std::string::npos) << none.error;

  // Migrated: taken as it is.
  {
    OpenResult migrated = openStore(location_, SchemaAccess::upgrade);
    ASSERT_TRUE(migrated.store) << migrated.error;
    EXPECT_EQ(migrated.versionFound, 0);
  }
  EXPECT_TRUE(openStore(location_, SchemaAccess::useAsIs).store);

  // Newer than this build: refused for serving and for migrating.
  query("INSERT INTO schema_version (version, applied_at) VALUES (" +
        std::to_string(schemaVersion() + 1) +
        (GetParam().engine == Engine::sqlite ? ", 0)" : ", now())"));
  for (SchemaAccess access : {SchemaAccess::useAsIs, SchemaAccess::upgrade}) {
    OpenResult newer = openStore(location_, access);
    EXPECT_FALSE(newer.store);
    EXPECT_NE(newer.error.find("newer than this collector's"), std::string::npos) << newer.error;
  }
}

TEST_P(StoreTest, MigratingAgainChangesNothing) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_EQ(store->put(upload("kept", at(kSomeTime))), PutStatus::stored);
  }
  OpenResult again = openStore(location_, SchemaAccess::upgrade);
  ASSERT_TRUE(again.store) << again.error;
  EXPECT_EQ(again.versionFound, schemaVersion());
  EXPECT_EQ(all(*again.store).size(), 1u);
  EXPECT_EQ(query("SELECT count(*) FROM schema_version"), schemaVersion());
}

TEST_P(StoreTest, MigratesOnceWhenTwoCollectorsMigrateAtOnce) {
  std::vector<std::future<OpenResult>> opening;
  for (int i = 0; i < 3; ++i) {
    opening.push_back(std::async(std::launch::async,
                                 [&] { return openStore(location_, SchemaAccess::upgrade); }));
  }
  for (auto& result : opening) {
    ASSERT_EQ(result.wait_for(outcomeBound()), std::future_status::ready);
    const OpenResult opened = result.get();
    EXPECT_TRUE(opened.store) << opened.error;
  }
  EXPECT_EQ(query("SELECT count(*) FROM schema_version"), schemaVersion());
}

TEST_P(StoreTest, UnavailableWhileCommitsFailThenStoresAgain) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_EQ(store->put(upload("before", at(kSomeTime))), PutStatus::stored);
  breakCommits();
  // Twice: a connection that broke is noticed, then a new one is refused.
  for (int i = 0; i < 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(store->put(upload("during", at(kSomeTime + 1))), PutStatus::unavailable);
    EXPECT_LT(std::chrono::steady_clock::now() - start, outcomeBound());
  }
  EXPECT_NE(store->lastError(), "");
  repairCommits();
  EXPECT_EQ(store->put(upload("after", at(kSomeTime + 2))), PutStatus::stored);
  std::vector<std::string> schools;
  for (const StoredUpload& row : all(*store)) {
    schools.push_back(row.upload.record.School);
  }
  EXPECT_EQ(schools, (std::vector<std::string>{"before", "after"}));
}

// The records the console's queries run over: ties in received_at, schools
// whose names hold LIKE's wildcards and quotes, every kind of DNS line, and
// callers on each exit list and on none.
struct Fixture {
  std::string school;
  std::int64_t micros;
  const char* probe;
  const char* caller;
};
const char* const kTelecomDns = "218.0.0.189 (电信)";
const char* const kUnicomDns = "221.0.0.130 (联通)";
const char* const kMixedDns = "166.111.0.61 (教育网), 218.0.0.189 (电信)";
const char* const kUnknownDns = "192.0.2.1 (未知)";
const char* const kFailedDns = "解析失败: timeout";
const char* const kTelecomCaller = "1.2.3.4";
const char* const kUnicomCaller = "5.6.7.8";
const char* const kNoListCaller = "2001:4860::8";
const std::int64_t kDay = 86'400'000'000;

std::vector<Fixture> fixtures() {
  const std::string schools[] = {"北京一中", "100%_a'b\\c", "100x_a", "Shanghai High",
                                 "shanghai high"};
  const char* probes[] = {kTelecomDns, kUnicomDns, kMixedDns, kUnknownDns, kFailedDns};
  const char* callers[] = {kTelecomCaller, kUnicomCaller, kNoListCaller};
  std::vector<Fixture> all;
  for (int i = 0; i < 23; ++i) {
    // Three records at each time, one day apart every seven.
    all.push_back({schools[i % 5], kSomeTime + (i / 3) * 1000 + (i / 7) * kDay, probes[i % 5],
                   callers[(i / 2) % 3]});
  }
  return all;
}

std::shared_ptr<ExitLines> exitLines(const char* telecom, const char* unicom) {
  auto lines = std::make_shared<ExitLines>();
  const ExitListsResult parsed =
      lines->parse({{Line::telecom, "telecom.txt", telecom}, {Line::unicom, "unicom.txt", unicom}});
  EXPECT_TRUE(parsed.errors.empty()) << parsed.errors.front();
  return lines;
}

// What the store should say of one fixture under `lines`.
struct Expected {
  std::int64_t id = 0;
  const Fixture* fixture = nullptr;
  DnsLine dns;
  std::optional<Line> exit;
};

bool selects(const RecordSelection& s, const Expected& e) {
  const auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  };
  return lower(e.fixture->school).find(lower(s.school)) != std::string::npos &&
         (!s.receivedFrom || e.fixture->micros >= *s.receivedFrom) &&
         (!s.receivedBefore || e.fixture->micros < *s.receivedBefore) &&
         (!s.dns || *s.dns == e.dns) && (!s.exit || *s.exit == e.exit) &&
         (!s.mismatchOnly || mismatch(e.dns, e.exit));
}

class StoreQueryTest : public StoreTest {
 protected:
  // Stores the fixtures; their ids, in the fixtures' order.
  void putFixtures(Store& store) {
    for (const Fixture& f : fixtures_) {
      Upload u = upload(f.school, at(f.micros));
      u.record.LocalIP = std::to_string(&f - fixtures_.data());
      u.record.C4Result = f.probe;
      u.callerAddress = f.caller;
      u.body = encodeClientData(u.record);
      ASSERT_EQ(store.put(u), PutStatus::stored);
    }
    ids_.assign(fixtures_.size(), 0);
    for (const StoredUpload& row : all(store)) {
      ids_[std::stoul(row.upload.record.LocalIP)] = row.id;
    }
  }

  // The fixtures `selection` takes under `lines`, newest first.
  std::vector<std::int64_t> expectedIds(const RecordSelection& selection, const ExitLines& lines) {
    std::vector<Expected> chosen;
    for (std::size_t i = 0; i < fixtures_.size(); ++i) {
      const Fixture& f = fixtures_[i];
      Expected e{ids_[i], &f, dnsLine(f.probe), lines.exitLine(*parseIPAddress(f.caller))};
      if (selects(selection, e)) {
        chosen.push_back(e);
      }
    }
    std::sort(chosen.begin(), chosen.end(), [](const Expected& a, const Expected& b) {
      return std::tie(a.fixture->micros, a.id) > std::tie(b.fixture->micros, b.id);
    });
    std::vector<std::int64_t> ids;
    for (const Expected& e : chosen) {
      ids.push_back(e.id);
    }
    return ids;
  }

  // Every page of `selection`, `size` records each, walked to the oldest
  // and back to the newest; the records in the order each walk shows them.
  void expectPagesOf(Store& store, const RecordSelection& selection,
                     const std::vector<std::int64_t>& want, std::size_t size) {
    std::vector<std::int64_t> down;
    std::optional<PageKey> start;
    std::optional<StoredRecord> oldest;
    for (int pages = 0; pages < 100; ++pages) {
      const auto page = store.recordPage(selection, start, size);
      ASSERT_TRUE(page) << store.lastError();
      ASSERT_LE(page->rows.size(), size);
      EXPECT_EQ(page->moreNewer, start.has_value() && !down.empty());
      for (const StoredRecord& row : page->rows) {
        down.push_back(row.stored.id);
      }
      if (!page->rows.empty()) {
        oldest = page->rows.back();
      }
      if (!page->moreOlder) {
        break;
      }
      ASSERT_FALSE(page->rows.empty());
      start = PageKey{microsecondsOf(oldest->stored.upload.receivedAt), oldest->stored.id, true};
    }
    EXPECT_EQ(down, want) << "walking to older pages";
    if (!oldest) {
      return;
    }
    // Back from the oldest record, a page of newer ones at a time.
    std::vector<std::int64_t> up = {oldest->stored.id};
    start = PageKey{microsecondsOf(oldest->stored.upload.receivedAt), oldest->stored.id, false};
    for (int pages = 0; pages < 100; ++pages) {
      const auto page = store.recordPage(selection, start, size);
      ASSERT_TRUE(page) << store.lastError();
      if (page->rows.empty()) {
        break;
      }
      EXPECT_TRUE(page->moreOlder);
      std::vector<std::int64_t> shown;
      for (const StoredRecord& row : page->rows) {
        shown.push_back(row.stored.id);
      }
      up.insert(up.begin(), shown.begin(), shown.end());
      if (!page->moreNewer) {
        break;
      }
      const StoredRecord& newest = page->rows.front();
      start = PageKey{microsecondsOf(newest.stored.upload.receivedAt), newest.stored.id, false};
    }
    EXPECT_EQ(up, want) << "walking back to newer pages";
  }

  static std::int64_t microsecondsOf(Clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  }

  std::vector<Fixture> fixtures_ = fixtures();
  std::vector<std::int64_t> ids_;
};

TEST_P(StoreQueryTest, SelectsPagesAndExportsExactlyTheFilteredRecords) {
  auto store = open();
  ASSERT_TRUE(store);
  const auto lines = exitLines("1.2.3.0/24\n", "5.6.0.0/16\n");
  store->useExitLines(lines, "lists-1");
  putFixtures(*store);

  const auto dns = [](Line line) { return DnsLine{DnsOutcome::line, line}; };
  const struct {
    const char* name;
    RecordSelection selection;
  } cases[] = {
      {"every record", {}},
      {"school in Chinese", {.school = "北京"}},
      // As wildcards, % and _ would match 100x_a, 100%_a'b\c and both.
      {"a percent sign, literally", {.school = "0%_a"}},
      {"an underscore, literally", {.school = "1_0"}},
      {"a quote", {.school = "a'b"}},
      {"a backslash", {.school = "b\\c"}},
      {"ASCII letters in either case", {.school = "SHANGHAI"}},
      {"an injection attempt finds nothing", {.school = "' OR '1'='1"}},
      {"from, included", {.receivedFrom = kSomeTime + 2000}},
      {"before, excluded", {.receivedBefore = kSomeTime + kDay + 3000}},
      {"a day", {.receivedFrom = kSomeTime + kDay, .receivedBefore = kSomeTime + 2 * kDay}},
      {"DNS line", {.dns = dns(Line::unicom)}},
      {"DNS mixed", {.dns = DnsLine{DnsOutcome::mixed, std::nullopt}}},
      {"DNS failed", {.dns = DnsLine{DnsOutcome::failed, std::nullopt}}},
      {"exit line", {.exit = std::optional<Line>(Line::telecom)}},
      {"exit unknown", {.exit = std::optional<Line>()}},
      {"mismatches", {.mismatchOnly = true}},
      {"all of them at once",
       {.school = "100",
        .receivedFrom = kSomeTime,
        .receivedBefore = kSomeTime + 3 * kDay,
        .dns = dns(Line::unicom),
        .exit = std::optional<Line>(Line::telecom),
        .mismatchOnly = true}},
      {"school and mismatch", {.school = "high", .mismatchOnly = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::int64_t> want = expectedIds(c.selection, *lines);
    expectPagesOf(*store, c.selection, want, 4);
    std::vector<std::int64_t> exported;
    EXPECT_TRUE(store->forEachRecord(c.selection, [&](const StoredRecord& row) {
      exported.push_back(row.stored.id);
      EXPECT_EQ(row.dns, dnsLine(row.stored.upload.record.C4Result));
      EXPECT_EQ(row.exit, lines->exitLine(*parseIPAddress(row.stored.upload.callerAddress)));
      return true;
    }));
    EXPECT_EQ(exported, want) << "export";
  }
  // The cases above cover each filter with records in and out of it.
  EXPECT_FALSE(expectedIds({.mismatchOnly = true}, *lines).empty());
  EXPECT_EQ(expectedIds({.school = "0%_a"}, *lines).size(), 5u);
  EXPECT_TRUE(expectedIds({.school = "1_0"}, *lines).empty());
}

// An export reads a batch at a time: none lost or repeated at the batches'
// edges, whatever the ties in received_at.
TEST_P(StoreQueryTest, ExportsEveryRecordAcrossItsBatches) {
  auto store = open();
  ASSERT_TRUE(store);
  constexpr int kRecords = 1203;
  std::atomic<int> stored = 0;
  for (int i = 0; i < kRecords; ++i) {
    store->submit(upload(i % 2 == 0 ? "even" : "odd", at(kSomeTime + i / 7)),
                  [&](PutStatus status) { stored += status == PutStatus::stored ? 1 : 0; });
  }
  const auto deadline = std::chrono::steady_clock::now() + outcomeBound() * 4;
  while (stored < kRecords && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(stored, kRecords);
  for (const auto& [selection, count] :
       {std::pair{RecordSelection{}, kRecords}, {RecordSelection{.school = "even"}, 602}}) {
    std::vector<std::pair<Clock::time_point, std::int64_t>> keys;
    ASSERT_TRUE(store->forEachRecord(selection, [&](const StoredRecord& row) {
      keys.emplace_back(row.stored.upload.receivedAt, row.stored.id);
      return true;
    }));
    ASSERT_EQ(keys.size(), static_cast<std::size_t>(count));
    EXPECT_TRUE(std::adjacent_find(keys.begin(), keys.end(), std::less_equal<>()) == keys.end())
        << "not strictly newest first";
  }
}

// A school filter is read one of two ways, by how many records its schools
// hold (kSchoolWalkRecords): both find exactly its records, in order, page
// by page both ways and in the export.
TEST_P(StoreQueryTest, SchoolFilterFindsItsRecordsHoweverManyItsSchoolsHold) {
  auto store = open();
  ASSERT_TRUE(store);
  // Three busy schools, together above the bound and each below it, and a
  // quiet one between them; times with ties.
  const int records = static_cast<int>(kSchoolWalkRecords) + 600;
  std::atomic<int> stored = 0;
  for (int i = 0; i < records; ++i) {
    const std::string school = i % 40 == 0 ? "quiet" : "Busy-" + std::to_string(i % 3);
    while (i - stored >= static_cast<int>(kMaxQueuedUploads) - 1) {
      std::this_thread::sleep_for(1ms);
    }
    store->submit(upload(school, at(kSomeTime + i / 7)),
                  [&](PutStatus status) { stored += status == PutStatus::stored ? 1 : 0; });
  }
  const auto deadline = std::chrono::steady_clock::now() + outcomeBound() * 8;
  while (stored < records && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(stored, records);
  const std::vector<StoredUpload> rows = all(*store);

  for (const RecordSelection& selection :
       {RecordSelection{.school = "busy"}, RecordSelection{.school = "BUSY-1"},
        RecordSelection{.school = "quiet"},
        RecordSelection{.school = "usy", .receivedFrom = kSomeTime + records / 14}}) {
    SCOPED_TRACE(selection.school);
    std::vector<std::int64_t> want;
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
      std::string school = row->upload.record.School;
      std::transform(school.begin(), school.end(), school.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      std::string part = selection.school;
      std::transform(part.begin(), part.end(), part.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (school.find(part) != std::string::npos &&
          microsecondsOf(row->upload.receivedAt) >= selection.receivedFrom.value_or(0)) {
        want.push_back(row->id);
      }
    }
    expectPagesOf(*store, selection, want, kMaxPageRecords);
    std::vector<std::int64_t> exported;
    ASSERT_TRUE(store->forEachRecord(selection, [&](const StoredRecord& row) {
      exported.push_back(row.stored.id);
      return true;
    }));
    EXPECT_EQ(exported, want) << "export";
  }
}

TEST_P(StoreQueryTest, NewListsRelabelOldRecords) {
  auto store = open();
  ASSERT_TRUE(store);
  putFixtures(*store);  // before any lists: every exit unknown
  const auto telecomFirst = exitLines("1.2.3.0/24\n", "5.6.0.0/16\n");
  const auto swapped = exitLines("5.6.7.0/24\n", "1.2.0.0/16\n");
  const RecordSelection telecom{.exit = std::optional<Line>(Line::telecom)};
  for (const auto& [lines, generation] : {std::pair{telecomFirst, "one"}, {swapped, "two"}}) {
    SCOPED_TRACE(generation);
    store->useExitLines(lines, generation);
    // Read at once with the new lists, before the relabelling.
    const auto first = store->recordWithEarlier(ids_[0], 0);
    ASSERT_TRUE(first.ok && first.record);
    EXPECT_EQ(first.record->exit, lines->exitLine(*parseIPAddress(fixtures_[0].caller)));

    EXPECT_EQ(store->relabelExitLines({}), static_cast<std::int64_t>(fixtures_.size()));
    EXPECT_EQ(store->relabelExitLines({}), 0);
    expectPagesOf(*store, telecom, expectedIds(telecom, *lines), 5);
    expectPagesOf(*store, {.mismatchOnly = true}, expectedIds({.mismatchOnly = true}, *lines), 5);
    // The counts by pair follow the lists too.
    const auto overview = store->overview();
    ASSERT_TRUE(overview);
    std::int64_t telecomExits = 0;
    for (const LinePairCount& pair : overview->pairs) {
      telecomExits += pair.exit == Line::telecom ? pair.count : 0;
    }
    EXPECT_EQ(telecomExits, static_cast<std::int64_t>(expectedIds(telecom, *lines).size()));
  }
  // An upload from now on is labelled as it is stored.
  Upload late = upload("late", at(kSomeTime + 9 * kDay));
  late.callerAddress = kTelecomCaller;
  ASSERT_EQ(store->put(late), PutStatus::stored);
  EXPECT_EQ(store->relabelExitLines({}), 0);
}

// A stop request ends a relabelling after the batch under way (a
// shutdown waits for one batch at most); the next call relabels the rest,
// and the counts by pair follow each committed batch.
TEST_P(StoreQueryTest, StopsRelabellingAfterTheBatchUnderWay) {
  auto store = open();
  ASSERT_TRUE(store);
  const auto kRecords = static_cast<int>(kRelabelBatchRows) + 1;
  std::atomic<int> stored = 0;
  for (int i = 0; i < kRecords; ++i) {
    Upload telecom = upload("school", at(kSomeTime + i));
    telecom.callerAddress = kTelecomCaller;
    store->submit(std::move(telecom),
                  [&](PutStatus status) { stored += status == PutStatus::stored ? 1 : 0; });
  }
  const auto deadline = std::chrono::steady_clock::now() + outcomeBound() * 4;
  while (stored < kRecords && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(stored, kRecords);
  const auto telecomExits = [&]() -> std::int64_t {
    const auto overview = store->overview();
    EXPECT_TRUE(overview);
    std::int64_t count = 0;
    for (const LinePairCount& pair : overview ? overview->pairs : std::vector<LinePairCount>{}) {
      count += pair.exit == Line::telecom ? pair.count : 0;
    }
    return count;
  };
  store->useExitLines(exitLines("1.2.3.0/24\n", "5.6.0.0/16\n"), "one");
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(store->relabelExitLines(stop.get_token()),
            static_cast<std::int64_t>(kRelabelBatchRows));
  EXPECT_EQ(telecomExits(), static_cast<std::int64_t>(kRelabelBatchRows));
  EXPECT_EQ(store->relabelExitLines({}), 1);
  EXPECT_EQ(telecomExits(), kRecords);
}

// The overview lists the schools that uploaded last, however many schools
// there are, and counts them all.
TEST_P(StoreQueryTest, OverviewListsTheSchoolsThatUploadedLast) {
  auto store = open();
  ASSERT_TRUE(store);
  const auto kSchools = static_cast<int>(kOverviewSchools) + 2;
  for (int i = 0; i < kSchools; ++i) {
    // School i's upload is the i-th newest.
    ASSERT_EQ(store->put(upload("school " + std::to_string(i), at(kSomeTime - i))),
              PutStatus::stored);
  }
  const auto overview = store->overview();
  ASSERT_TRUE(overview);
  EXPECT_EQ(overview->schoolCount, kSchools);
  ASSERT_EQ(overview->schools.size(), kOverviewSchools);
  for (std::size_t i = 0; i < kOverviewSchools; ++i) {
    EXPECT_EQ(overview->schools[i].school, "school " + std::to_string(i));
  }
}

TEST_P(StoreQueryTest, OverviewCountsPairsAndEachSchoolsLatest) {
  auto store = open();
  ASSERT_TRUE(store);
  {
    const auto empty = store->overview();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->pairs.empty());
    EXPECT_TRUE(empty->schools.empty());
    EXPECT_FALSE(empty->lastUpload);
  }
  const auto lines = exitLines("1.2.3.0/24\n", "5.6.0.0/16\n");
  store->useExitLines(lines, "lists-1");
  putFixtures(*store);
  const auto overview = store->overview();
  ASSERT_TRUE(overview);

  std::map<std::pair<int, int>, std::int64_t> want;
  std::map<std::string, std::size_t> latest;  // school: its newest fixture
  for (std::size_t i = 0; i < fixtures_.size(); ++i) {
    const Fixture& f = fixtures_[i];
    const DnsLine dns = dnsLine(f.probe);
    const auto exit = lines->exitLine(*parseIPAddress(f.caller));
    ++want[{static_cast<int>(dns.outcome) * 10 + (dns.line ? static_cast<int>(*dns.line) : 9),
            exit ? static_cast<int>(*exit) : 9}];
    auto [kept, added] = latest.emplace(f.school, i);
    if (!added && std::tie(f.micros, ids_[i]) >
                      std::tie(fixtures_[kept->second].micros, ids_[kept->second])) {
      kept->second = i;
    }
  }
  std::map<std::pair<int, int>, std::int64_t> got;
  for (const LinePairCount& pair : overview->pairs) {
    got[{static_cast<int>(pair.dns.outcome) * 10 +
             (pair.dns.line ? static_cast<int>(*pair.dns.line) : 9),
         pair.exit ? static_cast<int>(*pair.exit) : 9}] = pair.count;
  }
  EXPECT_EQ(got, want);
  for (std::size_t i = 1; i < overview->pairs.size(); ++i) {
    EXPECT_GE(overview->pairs[i - 1].count, overview->pairs[i].count);
  }
  ASSERT_EQ(overview->schools.size(), latest.size());
  EXPECT_EQ(overview->schoolCount, static_cast<std::int64_t>(latest.size()));
  for (const SchoolLatestRecord& school : overview->schools) {
    SCOPED_TRACE(school.school);
    ASSERT_TRUE(latest.count(school.school));
    const std::size_t i = latest[school.school];
    EXPECT_EQ(school.id, ids_[i]);
    EXPECT_EQ(school.receivedAt, at(fixtures_[i].micros));
    EXPECT_EQ(school.dns, dnsLine(fixtures_[i].probe));
    EXPECT_EQ(school.exit, lines->exitLine(*parseIPAddress(fixtures_[i].caller)));
  }
  EXPECT_EQ(overview->lastUpload, at(fixtures_.back().micros));

  // A school whose every record is purged leaves the overview.
  ASSERT_TRUE(store->purgeBefore(at(kSomeTime + 3 * kDay)));
  const auto after = store->overview();
  ASSERT_TRUE(after);
  std::int64_t counted = 0;
  for (const LinePairCount& pair : after->pairs) {
    counted += pair.count;
  }
  EXPECT_EQ(counted, static_cast<std::int64_t>(all(*store).size()));
  std::set<std::string> left;
  for (const SchoolLatestRecord& school : after->schools) {
    left.insert(school.school);
  }
  std::set<std::string> wantLeft;
  for (const Fixture& f : fixtures_) {
    if (f.micros >= kSomeTime + 3 * kDay) {
      wantLeft.insert(f.school);
    }
  }
  EXPECT_EQ(left, wantLeft);
}

TEST_P(StoreQueryTest, ReadsOneRecordWithItsSchoolsEarlierOnes) {
  auto store = open();
  ASSERT_TRUE(store);
  putFixtures(*store);
  // The newest of 北京一中: fixtures 0, 5, 10, 15, 20.
  const auto lookup = store->recordWithEarlier(ids_[20], 3);
  ASSERT_TRUE(lookup.ok);
  ASSERT_TRUE(lookup.record);
  EXPECT_EQ(lookup.record->stored.upload.record.LocalIP, "20");
  EXPECT_EQ(lookup.record->dns, dnsLine(fixtures_[20].probe));
  std::vector<std::int64_t> earlier;
  for (const StoredRecord& row : lookup.earlier) {
    earlier.push_back(row.stored.id);
  }
  EXPECT_EQ(earlier, (std::vector<std::int64_t>{ids_[15], ids_[10], ids_[5]}));
  EXPECT_TRUE(store->recordWithEarlier(ids_[0], 10).earlier.empty());

  const auto missing = store->recordWithEarlier(1'000'000, 10);
  EXPECT_TRUE(missing.ok);
  EXPECT_FALSE(missing.record);
}

TEST_P(StoreTest, AccountsAndSessionsLiveAndEnd) {
  auto store = open();
  ASSERT_TRUE(store);
  const Clock::time_point now = at(kSomeTime);
  EXPECT_EQ(store->addAccount("alice", "admin", "$argon2id$hash-a", now), AccountChange::done);
  EXPECT_EQ(store->addAccount("alice", "viewer", "$argon2id$other", now), AccountChange::exists);
  EXPECT_EQ(store->addAccount("bob", "viewer", "$argon2id$hash-b", now), AccountChange::done);
  EXPECT_EQ(store->addAccount("eve", "root", "$argon2id$hash-e", now), AccountChange::failed)
      << "a role the console has not";

  auto alice = store->findAccount("alice");
  ASSERT_TRUE(alice && *alice);
  EXPECT_EQ((*alice)->role, "admin");
  EXPECT_EQ((*alice)->passwordHash, "$argon2id$hash-a");
  EXPECT_FALSE((*alice)->lastLoginAt);
  const auto nobody = store->findAccount("nobody");
  EXPECT_TRUE(nobody && !*nobody);
  const auto list = store->accounts();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "alice");
  EXPECT_EQ((*list)[1].name, "bob");

  EXPECT_EQ(store->setAccountRole("bob", "admin", now), AccountChange::done);
  EXPECT_EQ(store->setAccountRole("nobody", "admin", now), AccountChange::notFound);
  EXPECT_EQ(store->setAccountPassword("bob", "$argon2id$new", now), AccountChange::done);
  EXPECT_EQ((*store->findAccount("bob"))->passwordHash, "$argon2id$new");

  const std::int64_t aliceId = (*alice)->id;
  const std::int64_t bobId = (*store->findAccount("bob"))->id;
  const auto later = [&](int minutes) { return now + std::chrono::minutes(minutes); };
  ASSERT_TRUE(store->createSession("a1", aliceId, now, later(60)));
  ASSERT_TRUE(store->createSession("a2", aliceId, now, later(60)));
  ASSERT_TRUE(store->createSession("b1", bobId, now, later(60)));
  EXPECT_FALSE(store->createSession("a1", bobId, now, later(60))) << "a token hash twice";
  EXPECT_EQ((*store->findAccount("alice"))->lastLoginAt, now);

  const auto found = store->findSession("a1", later(5));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->accountName, "alice");
  EXPECT_EQ((*found)->role, "admin");
  EXPECT_EQ((*found)->expiresAt, later(60));
  EXPECT_TRUE(store->touchSession("a1", later(5)));
  EXPECT_EQ((**store->findSession("a1", later(6))).lastSeenAt, later(5));

  const auto gone = [&](const char* token, Clock::time_point when) {
    const auto session = store->findSession(token, when);
    return session && !*session;
  };
  EXPECT_TRUE(gone("a1", later(60))) << "expired";
  EXPECT_TRUE(gone("unknown", later(1)));
  EXPECT_TRUE(store->revokeSession("a1"));
  EXPECT_TRUE(gone("a1", later(1))) << "revoked";
  EXPECT_FALSE(gone("a2", later(1)));
  EXPECT_EQ(store->revokeSessions(aliceId), 1);
  EXPECT_TRUE(gone("a2", later(1)));
  EXPECT_FALSE(gone("b1", later(1)));

  // A disabled account's sessions end with it, and stay ended.
  EXPECT_EQ(store->setAccountDisabled("bob", true, now), AccountChange::done);
  EXPECT_TRUE(gone("b1", later(1)));
  EXPECT_EQ(store->setAccountDisabled("bob", false, now), AccountChange::done);
  EXPECT_TRUE(gone("b1", later(1)));

  ASSERT_TRUE(store->createSession("b2", bobId, later(10), later(70)));
  ASSERT_TRUE(store->createSession("b3", bobId, now, later(70)));
  // Revoked (a1, a2, b1), idle since before minute 5 (b3): deleted.
  EXPECT_EQ(store->purgeSessions(later(20), later(5)), 4);
  EXPECT_FALSE(gone("b2", later(20)));
  EXPECT_EQ(store->removeAccount("bob"), AccountChange::done);
  EXPECT_EQ(store->removeAccount("bob"), AccountChange::notFound);
  EXPECT_TRUE(gone("b2", later(20)));
  EXPECT_EQ(query("SELECT count(*) FROM sessions"), 0);
}

TEST_P(StoreTest, CountsFailedLoginsForEveryCollectorOnTheDatabase) {
  auto store = open();
  auto other = open();  // another collector on the same database
  ASSERT_TRUE(store && other);
  const Clock::time_point now = at(kSomeTime);
  EXPECT_EQ(store->loginFailures("account:alice")->failures, 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((i % 2 == 0 ? store : other)->noteLoginFailure("account:alice", now + i * 1s));
  }
  ASSERT_TRUE(store->noteLoginFailure("address:192.0.2.7", now));
  const auto alice = other->loginFailures("account:alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->failures, 3);
  EXPECT_EQ(alice->lastFailureAt, now + 2s);

  ASSERT_TRUE(other->forgetLoginFailures("account:alice"));
  EXPECT_EQ(store->loginFailures("account:alice")->failures, 0);
  EXPECT_EQ(store->loginFailures("address:192.0.2.7")->failures, 1);
  EXPECT_EQ(store->purgeLoginFailures(now + 1s), 1);
  EXPECT_EQ(store->loginFailures("address:192.0.2.7")->failures, 0);
}

TEST_P(StoreTest, MigratesAVersionOneDatabaseWithItsRows) {
  const bool sqlite = GetParam().engine == Engine::sqlite;
  const Migration& first = migrations().front();
  ASSERT_EQ(first.version, 1);
  query(sqlite ? kSchemaVersionTableSQLite : kSchemaVersionTablePostgreSQL);
  for (const char* statement : sqlite ? first.sqlite : first.postgresql) {
    query(statement);
  }
  query(sqlite ? "INSERT INTO schema_version VALUES (1, 0)"
               : "INSERT INTO schema_version (version) VALUES (1)");
  const std::string body = sqlite ? "x'7b7d'" : "'\\x7b7d'::bytea";
  const auto row = [&](int n, const char* school, const char* probe) {
    query(
        "INSERT INTO uploads (received_at, caller_address, host, body, school, local_ip,"
        " public_ip, configured_dns, interfaces_info, routes, outbound_if, c4_result)"
        " VALUES (" +
        std::to_string(kSomeTime + n) + ", '1.2.3.4', 'h', " + body + ", '" + school +
        "', '', '', '', '', '', '', '" + probe + "')");
  };
  row(1, "old", kUnicomDns);
  row(2, "old", kMixedDns);
  row(3, "other", kFailedDns);

  OpenResult migrated = openStore(location_, SchemaAccess::upgrade);
  ASSERT_TRUE(migrated.store) << migrated.error;
  EXPECT_EQ(migrated.versionFound, 1);
  Store& store = *migrated.store;
  const auto unicom = store.recordPage({.dns = DnsLine{DnsOutcome::line, Line::unicom}}, {}, 10);
  ASSERT_TRUE(unicom);
  ASSERT_EQ(unicom->rows.size(), 1u);
  EXPECT_EQ(unicom->rows[0].stored.upload.receivedAt, at(kSomeTime + 1));
  const auto overview = store.overview();
  ASSERT_TRUE(overview);
  ASSERT_EQ(overview->schools.size(), 2u);
  EXPECT_EQ(overview->schools[0].school, "other");
  EXPECT_EQ(overview->schools[1].school, "old");
  EXPECT_EQ(overview->schools[1].dns.outcome, DnsOutcome::mixed);
  ASSERT_EQ(overview->pairs.size(), 3u);
  EXPECT_EQ(overview->pairs[0].count, 1);
  // The migrated rows take the lists like any other.
  store.useExitLines(exitLines("1.2.3.0/24\n", "5.6.0.0/16\n"), "lists");
  EXPECT_EQ(store.relabelExitLines({}), 3);
  const auto exits = store.recordPage({.exit = std::optional<Line>(Line::telecom)}, {}, 10);
  ASSERT_TRUE(exits);
  EXPECT_EQ(exits->rows.size(), 3u);
  EXPECT_EQ(query("SELECT count(*) FROM schema_version"), schemaVersion());
}

// A server that takes the connection and never answers keeps no caller
// waiting past the store's bounds, and is used again once it answers.
TEST(PostgresStoreTest, ServerThatNeverAnswersIsUnavailableWithinBounds) {
  PostgresServer server;
  if (!server.available()) {
    NETCHECK_SKIP_UNLESS_CI(server.missing());
  }
  ASSERT_TRUE(server.start()) << test::readFile(server.log());
  OpenResult opened = openStore(server.url(), SchemaAccess::upgrade);
  ASSERT_TRUE(opened.store) << opened.error;
  Store& store = *opened.store;
  ASSERT_EQ(store.put(upload("before", at(kSomeTime))), PutStatus::stored);
  ASSERT_TRUE(server.freeze());
  // First the open connection's statement waits, then a new connection's
  // start-up.
  for (const auto limit : {std::chrono::milliseconds(kDatabaseStatementTimeout),
                           std::chrono::milliseconds(kDatabaseConnectTimeout)}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(store.put(upload("during", at(kSomeTime + 1))), PutStatus::unavailable);
    EXPECT_LT(std::chrono::steady_clock::now() - start, limit + slack(Slack::kLong));
  }
  ASSERT_TRUE(server.thaw());
  EXPECT_EQ(store.put(upload("after", at(kSomeTime + 2))), PutStatus::stored);
  std::vector<std::string> schools;
  EXPECT_TRUE(store.forEach([&](const StoredUpload& row) {
    schools.push_back(row.upload.record.School);
    return true;
  }));
  EXPECT_EQ(schools, (std::vector<std::string>{"before", "after"}));
}

TEST(SQLiteStoreTest, CreatesTheDatabaseForItsOwnerAlone) {
  test::TempDir dir;
  const std::string path = (dir / "uploads.db").string();
  ASSERT_TRUE(openStore(path, SchemaAccess::upgrade).store);
  for (const char* file : {"uploads.db", "uploads.db-wal", "uploads.db-shm"}) {
    std::error_code error;
    const auto permissions = std::filesystem::status(dir / file, error).permissions();
    if (error) {
      continue;  // the WAL files go with the last connection
    }
    EXPECT_EQ(permissions & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << file;
  }
}

const EngineCase kEngines[] = {
    {"sqlite", Engine::sqlite},
    {"postgresql", Engine::postgresql},
};
INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, testing::ValuesIn(kEngines), test::CaseName());
INSTANTIATE_TEST_SUITE_P(Engines, StoreQueryTest, testing::ValuesIn(kEngines), test::CaseName());

}  // namespace
}  // namespace netcheck::collector
