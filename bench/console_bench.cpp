// The console's queries over a large store, timed at the store and the
// pages: bench/console.py runs it, once to fill a database and then to
// measure it.
//
//   netcheck-console-bench generate LOCATION RECORDS
//       fills an empty store (a SQLite file or a postgresql:// URL) with
//       RECORDS uploads through the store's own path (Store::submit, the
//       group commit), labelled with the bench's exit lists; prints one JSON
//       object with the time it took
//   netcheck-console-bench measure LOCATION REPETITIONS
//       upgrades the store's schema if it is older, then times the overview
//       and a list page for each case of listQueries(), REPETITIONS times
//       each after one untimed run; prints every time as JSON
//
// The records are the same for the same RECORDS (a fixed seed; a change to
// them wants a new DATA_VERSION in bench/console.py), spread over the year
// before kSpanEnd in the order received: kSchools schools, some uploading
// far more often than others, each with its exit line (or an address in no
// list) and its DNS line (mostly the exit's, some another line's, some
// unknown); a few records mixed or failed.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "collector/admin/app.hpp"
#include "collector/console/filters.hpp"
#include "collector/console/pages.hpp"
#include "collector/intake/record_check.hpp"
#include "collector/store/store.hpp"
#include "common/answer_text.hpp"
#include "common/client_data.hpp"
#include "common/lines.hpp"
#include "common/record_lines.hpp"

namespace netcheck::collector {
namespace {

using std::chrono::duration;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

// The records' times: a year up to 2026-12-01 00:00 UTC.
constexpr std::int64_t kSpanEnd = 1'796'083'200'000'000;
constexpr std::int64_t kSpanMicros = 365LL * 24 * 3600 * 1'000'000;
constexpr std::int64_t kSpanStart = kSpanEnd - kSpanMicros;

// The exit lists' name in the store, and the lists: kRangesPerLine /16
// networks per line, the first octet telling the line.
constexpr const char* kGeneration = "bench-exit-lists-1";
constexpr int kRangesPerLine = 64;
constexpr std::array<int, 4> kLineFirstOctet = {36, 58, 60, 101};
// Exit addresses in no list.
constexpr int kUnlistedFirstOctet = 120;

// Cities, kinds of school and numbers: kSchools names, each its own. As
// many as a province-wide push has for a million records (some three a
// school), so that what grows with the schools shows.
constexpr std::array<const char*, 25> kCities = {
    "北京", "上海", "广州",   "深圳", "杭州", "南京",   "成都", "重庆", "武汉",
    "西安", "长沙", "郑州",   "济南", "合肥", "福州",   "南昌", "昆明", "贵阳",
    "南宁", "太原", "石家庄", "沈阳", "长春", "哈尔滨", "兰州"};
constexpr std::array<const char*, 4> kKinds = {"小学", "中学", "实验学校", "职业技术学校"};
constexpr int kNumbersPerKind = 3000;
constexpr int kSchools = static_cast<int>(kCities.size() * kKinds.size()) * kNumbersPerKind;

// Uploads waiting for the group commit at most: below kMaxQueuedUploads.
constexpr std::size_t kInFlight = 4000;

std::string schoolName(int school) {
  const int number = school % kNumbersPerKind + 1;
  const int kind = (school / kNumbersPerKind) % static_cast<int>(kKinds.size());
  const int city = school / (kNumbersPerKind * static_cast<int>(kKinds.size()));
  return std::string(kCities[static_cast<std::size_t>(city)]) + "市第" + std::to_string(number) +
         kKinds[static_cast<std::size_t>(kind)];
}

std::shared_ptr<const ExitLines> benchExitLines() {
  std::vector<ExitListText> lists;
  for (const LineInfo& info : kLines) {
    std::string text;
    for (int n = 0; n < kRangesPerLine; ++n) {
      text += std::to_string(kLineFirstOctet[static_cast<std::size_t>(info.line)]) + "." +
              std::to_string(n) + ".0.0/16\n";
    }
    lists.push_back({info.line, std::string(info.name) + ".txt", text});
  }
  auto lines = std::make_shared<ExitLines>();
  if (!lines->parse(lists).errors.empty()) {
    std::cerr << "the bench's exit lists do not parse\n";
    std::exit(1);
  }
  return lines;
}

// What one school keeps from record to record.
struct School {
  std::string name;
  std::optional<Line> exit;  // none: its address is in no list
  std::optional<Line> dns;   // none: its resolver answers unknown
  int exitNetwork = 0;
  int lan = 0;
};

std::vector<School> makeSchools(std::mt19937_64& random) {
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<School> schools;
  for (int n = 0; n < kSchools; ++n) {
    School school;
    school.name = schoolName(n);
    const double exit = unit(random);
    school.exit = exit < 0.35   ? std::optional(Line::mobile)
                  : exit < 0.65 ? std::optional(Line::telecom)
                  : exit < 0.85 ? std::optional(Line::unicom)
                  : exit < 0.90 ? std::optional(Line::education)
                                : std::nullopt;
    const double dns = unit(random);
    if (dns < 0.05) {
      school.dns = std::nullopt;
    } else if (dns < 0.15 || !school.exit) {
      school.dns = kLines[static_cast<std::size_t>(random() % kLines.size())].line;
    } else {
      school.dns = school.exit;
    }
    school.exitNetwork = static_cast<int>(random() % kRangesPerLine);
    school.lan = static_cast<int>(random() % 250) + 1;
    schools.push_back(std::move(school));
  }
  return schools;
}

std::string answer(std::optional<Line> line) {
  return line
             ? std::string(lineInfo(*line).marker) + " (" + std::string(lineInfo(*line).label) + ")"
             : std::string(kUnknownViewAnswer) + " (" + std::string(kUnknownLabel) + ")";
}

Upload makeUpload(const School& school, std::int64_t receivedAt, std::mt19937_64& random) {
  const int host = static_cast<int>(random() % 250) + 2;
  const std::string exitAddress =
      (school.exit ? std::to_string(kLineFirstOctet[static_cast<std::size_t>(*school.exit)])
                   : std::to_string(kUnlistedFirstOctet)) +
      "." + std::to_string(school.exitNetwork) + "." + std::to_string(school.lan) + "." +
      std::to_string(host);
  const std::string local = "192.168." + std::to_string(school.lan) + "." + std::to_string(host);
  const unsigned outcome = static_cast<unsigned>(random() % 100);
  std::string probe;
  if (outcome < 3) {
    probe = formatProbeFailure("Timeout while contacting DNS servers");
  } else if (outcome < 5) {
    probe = answer(Line::mobile) + ", " + answer(Line::telecom);
  } else {
    probe = answer(school.dns);
  }
  Upload upload;
  upload.record = ClientData{
      school.name,
      local,
      exitAddress,
      "211.136.192.6, 114.114.114.114",
      "eth0|" + local + "|211.136.192.6,114.114.114.114",
      "Kernel IP routing table\n"
      "Destination     Gateway         Genmask         Flags   MSS Window  irtt Iface\n"
      "0.0.0.0         192.168." +
          std::to_string(school.lan) + ".1     0.0.0.0         UG        0 0          0 eth0\n",
      "eth0 (" + local + ")",
      probe,
  };
  upload.body = encodeClientData(upload.record);
  upload.receivedAt = Clock::time_point(std::chrono::microseconds(receivedAt));
  upload.callerAddress = exitAddress;
  upload.host = "collector.example.org";
  return upload;
}

std::unique_ptr<Store> open(const std::string& location, SchemaAccess access) {
  OpenResult opened = openStore(location, access);
  if (!opened.store) {
    std::cerr << "cannot open " << location << ": " << opened.error << "\n";
    std::exit(1);
  }
  opened.store->useExitLines(benchExitLines(), kGeneration);
  return std::move(opened.store);
}

double millisecondsSince(steady_clock::time_point start) {
  return duration<double, std::milli>(steady_clock::now() - start).count();
}

int generate(const std::string& location, std::int64_t records) {
  const std::unique_ptr<Store> store = open(location, SchemaAccess::upgrade);
  std::mt19937_64 random(20261201);
  const std::vector<School> schools = makeSchools(random);
  // Some schools upload far more often than others.
  std::uniform_real_distribution<double> unit(0, 1);
  std::mutex mutex;
  std::condition_variable settled;
  std::size_t inFlight = 0;
  bool failed = false;
  const steady_clock::time_point start = steady_clock::now();
  for (std::int64_t n = 0; n < records && !failed; ++n) {
    const double u = unit(random);
    const School& school = schools[static_cast<std::size_t>(u * u * kSchools)];
    // In the order received, spread evenly over the year.
    const std::int64_t receivedAt =
        kSpanStart + kSpanMicros / records * n + static_cast<std::int64_t>(random() % 1000);
    Upload upload = makeUpload(school, receivedAt, random);
    if (n % 1000 == 0 && checkRecord(upload.body, "application/json").refusal != Refusal::none) {
      std::cerr << "the server refuses the bench's record: " << upload.body << "\n";
      return 1;
    }
    {
      std::unique_lock lock(mutex);
      settled.wait(lock, [&] { return inFlight < kInFlight; });
      ++inFlight;
    }
    store->submit(std::move(upload), [&](PutStatus status) {
      std::lock_guard lock(mutex);
      --inFlight;
      failed = failed || status != PutStatus::stored;
      settled.notify_all();
    });
  }
  {
    std::unique_lock lock(mutex);
    settled.wait(lock, [&] { return inFlight == 0; });
  }
  if (failed) {
    std::cerr << "the store refused uploads: " << store->lastError() << "\n";
    return 1;
  }
  std::printf("{\"records\": %lld, \"seconds\": %.1f}\n", static_cast<long long>(records),
              millisecondsSince(start) / 1000);
  return 0;
}

// --- Measuring.

const PageFrame kFrame{"bench", true, "csrf-token-of-the-bench"};

// One query of the list: its filter and where its page starts.
struct ListQueryCase {
  const char* name;
  RecordFilter filter;
  std::optional<PageKey> start;
};

std::vector<ListQueryCase> listQueries() {
  using std::chrono::day;
  using std::chrono::month;
  using std::chrono::year;
  const std::chrono::year_month_day mayFirst{year(2026), month(5), day(1)};
  const std::chrono::year_month_day mayLast{year(2026), month(5), day(31)};
  const std::int64_t middle = kSpanStart + kSpanMicros / 2;
  const PageKey deepOlder{middle, std::numeric_limits<std::int64_t>::max(), true};
  const PageKey deepNewer{middle, 0, false};
  const DnsLine telecom{DnsOutcome::line, Line::telecom};
  // A filter with the members `set` gives.
  const auto filter = [](auto set) {
    RecordFilter made;
    set(made);
    return made;
  };
  const RecordFilter none;
  return {
      {"no filter, first page", none, std::nullopt},
      {"school, one", filter([](RecordFilter& f) { f.school = "杭州市第17中学"; }), std::nullopt},
      {"school, many (实验)", filter([](RecordFilter& f) { f.school = "实验"; }), std::nullopt},
      {"school, none", filter([](RecordFilter& f) { f.school = "没有这所学校"; }), std::nullopt},
      {"school, every one (市)", filter([](RecordFilter& f) { f.school = "市"; }), std::nullopt},
      {"date range, May", filter([&](RecordFilter& f) {
         f.from = mayFirst;
         f.to = mayLast;
       }),
       std::nullopt},
      {"DNS line telecom", filter([&](RecordFilter& f) { f.dns = telecom; }), std::nullopt},
      {"DNS line failed", filter([](RecordFilter& f) { f.dns = DnsLine{}; }), std::nullopt},
      {"exit line unicom", filter([](RecordFilter& f) { f.exit = ExitLineChoice{Line::unicom}; }),
       std::nullopt},
      {"exit line unknown", filter([](RecordFilter& f) { f.exit = ExitLineChoice{std::nullopt}; }),
       std::nullopt},
      {"mismatch only", filter([](RecordFilter& f) { f.mismatchOnly = true; }), std::nullopt},
      // A failed DNS line or an unknown exit is never a mismatch: nothing
      // to find, however many records there are to look through.
      {"mismatch + DNS failed (none)", filter([](RecordFilter& f) {
         f.dns = DnsLine{};
         f.mismatchOnly = true;
       }),
       std::nullopt},
      {"mismatch + exit unknown (none)", filter([](RecordFilter& f) {
         f.exit = ExitLineChoice{std::nullopt};
         f.mismatchOnly = true;
       }),
       std::nullopt},
      {"May + exit unicom + mismatch", filter([&](RecordFilter& f) {
         f.from = mayFirst;
         f.to = mayLast;
         f.exit = ExitLineChoice{Line::unicom};
         f.mismatchOnly = true;
       }),
       std::nullopt},
      {"school many + May + DNS telecom + mismatch", filter([&](RecordFilter& f) {
         f.school = "实验";
         f.from = mayFirst;
         f.to = mayLast;
         f.dns = telecom;
         f.mismatchOnly = true;
       }),
       std::nullopt},
      {"DNS mobile + exit education", filter([](RecordFilter& f) {
         f.dns = DnsLine{DnsOutcome::line, Line::mobile};
         f.exit = ExitLineChoice{Line::education};
       }),
       std::nullopt},
      {"no filter, deep page (older)", none, deepOlder},
      {"no filter, deep page (newer)", none, deepNewer},
      {"exit unicom + mismatch, deep page", filter([](RecordFilter& f) {
         f.exit = ExitLineChoice{Line::unicom};
         f.mismatchOnly = true;
       }),
       deepOlder},
  };
}

struct Samples {
  std::string name;
  std::size_t rows = 0;
  std::vector<double> store;
  std::vector<double> render;
};

void printSamples(const std::vector<Samples>& all) {
  std::cout << "[";
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Samples& s = all[i];
    std::cout << (i ? ",\n " : "") << "{\"name\": " << encodeJSONString(s.name)
              << ", \"rows\": " << s.rows << ", \"store_ms\": [";
    for (std::size_t k = 0; k < s.store.size(); ++k) {
      std::cout << (k ? ", " : "") << s.store[k];
    }
    std::cout << "], \"render_ms\": [";
    for (std::size_t k = 0; k < s.render.size(); ++k) {
      std::cout << (k ? ", " : "") << s.render[k];
    }
    std::cout << "]}";
  }
  std::cout << "]\n";
}

[[noreturn]] void storeFailed(const Store& store) {
  std::cerr << "the store failed: " << store.lastError() << "\n";
  std::exit(1);
}

// The overview: the store's, then the page.
std::size_t overviewOnce(Store& store, double& storeMs, double& renderMs) {
  steady_clock::time_point start = steady_clock::now();
  const std::optional<Overview> overview = store.overview();
  if (!overview) {
    storeFailed(store);
  }
  storeMs = millisecondsSince(start);
  start = steady_clock::now();
  const OverviewInput input = overviewInputOf(*overview);
  const Html page = renderOverview(kFrame, input);
  renderMs = millisecondsSince(start);
  return page.text().empty() ? 0 : input.schools.size();
}

// One page of the list: the store's, then the page.
std::size_t listOnce(Store& store, const ListQueryCase& query, double& storeMs, double& renderMs) {
  steady_clock::time_point start = steady_clock::now();
  const std::optional<RecordPage> page =
      store.recordPage(selectionOf(query.filter), query.start, kRecordsPerPage);
  if (!page) {
    storeFailed(store);
  }
  storeMs = millisecondsSince(start);
  start = steady_clock::now();
  RecordListInput input;
  input.filter = query.filter;
  for (const StoredRecord& record : page->rows) {
    input.rows.push_back(recordViewOf(record));
  }
  if (!input.rows.empty() && page->moreOlder) {
    input.older = cursorAt(input.rows.back(), CursorDirection::older);
  }
  if (!input.rows.empty() && page->moreNewer) {
    input.newer = cursorAt(input.rows.front(), CursorDirection::newer);
  }
  const Html html = renderRecordList(kFrame, input);
  renderMs = millisecondsSince(start);
  return html.text().empty() ? 0 : input.rows.size();
}

int measure(const std::string& location, int repetitions) {
  const std::unique_ptr<Store> store = open(location, SchemaAccess::upgrade);
  std::vector<Samples> all;
  const auto time = [&](const std::string& name, auto once) {
    Samples samples{name, 0, {}, {}};
    double storeMs = 0;
    double renderMs = 0;
    once(storeMs, renderMs);  // untimed: the first run warms the caches
    for (int n = 0; n < repetitions; ++n) {
      samples.rows = once(storeMs, renderMs);
      samples.store.push_back(storeMs);
      samples.render.push_back(renderMs);
    }
    all.push_back(std::move(samples));
  };
  time("overview", [&](double& s, double& r) { return overviewOnce(*store, s, r); });
  for (const ListQueryCase& query : listQueries()) {
    time(query.name, [&](double& s, double& r) { return listOnce(*store, query, s, r); });
  }
  printSamples(all);
  return 0;
}

}  // namespace
}  // namespace netcheck::collector

int main(int argc, char** argv) {
  using namespace netcheck::collector;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && (args[0] == "generate" || args[0] == "measure")) {
    const long long count = std::atoll(args[2].c_str());
    if (count < 1) {
      std::cerr << "the count must be at least 1\n";
      return 2;
    }
    return args[0] == "generate" ? generate(args[1], count)
                                 : measure(args[1], static_cast<int>(count));
  }
  std::cerr << "usage: netcheck-console-bench generate LOCATION RECORDS\n"
               "       netcheck-console-bench measure LOCATION REPETITIONS\n";
  return 2;
}
