#include "collector/store/store.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace netcheck::collector
