#pragma once

// The console's requests answered, apart from any HTTP library: a plain
// request in, a plain answer out. The pages come from the store, the
// sessions and failed logins live in it, so that every collector on one
// database serves the same console. Store calls block: the server calls
// handle() off its connections' threads.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/console/filters.hpp"
#include "collector/console/pages.hpp"
#include "collector/console/record_view.hpp"
#include "collector/store/store.hpp"

namespace netcheck::collector {

struct ConsoleRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // the path and query as sent
  // The Cookie headers, joined with "; ".
  std::string cookies;
  std::string contentType;
  std::string body;
  // The caller's address as the server worked it out.
  std::string caller;
};

// Writes one piece of an export out; false once the reader has gone, when
// the producer stops.
using ChunkWriter = std::function<bool(std::string_view)>;

struct ConsoleResponse {
  int status = 200;
  // Every header but the framing ones (Content-Length, Transfer-Encoding):
  // the security headers, Content-Type, Set-Cookie, Location, ...
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // For an export, instead of `body`: writes it piece by piece, on the
  // caller's thread; false when the store failed part way (the answer is
  // then cut, not ended).
  std::function<bool(const ChunkWriter&)> stream;
  // Why the request was refused, for the log: fixed words, never anything
  // the request carried. Empty for an answer that is no refusal.
  std::string refusal;
};

// A refusal as the console answers it, for the server's own (a body too
// large, the workers all busy): the security headers, `why` as the body and
// for the log. `why` must name nothing the request carried.
ConsoleResponse consoleRefusal(int status, std::string_view why);

// The form fields of an application/x-www-form-urlencoded body, in order;
// nullopt when a name or value does not decode.
std::optional<std::vector<std::pair<std::string, std::string>>> parseFormBody(
    std::string_view body);

// Whether `contentType` is application/x-www-form-urlencoded (parameters
// allowed, names in any case).
bool isFormContentType(std::string_view contentType);

// A record's id in its address, "/admin/records/ID": digits only, from 1 to
// the largest int64; nullopt otherwise.
std::optional<std::int64_t> recordIdInPath(std::string_view path);

// A stored record as the pages and exports show it.
RecordView recordViewOf(const StoredRecord& stored);

// The overview page's input from the store's overview.
OverviewInput overviewInputOf(const Overview& overview);

// The records the store selects for the filters of a list or export address.
RecordSelection selectionOf(const RecordFilter& filter);

class Console {
 public:
  using Now = std::function<Clock::time_point()>;

  // Each line's exit list file, exitListFiles[i] for kLines[i] (empty: none),
  // as a record's page names the list its exit line came from.
  using ExitListFiles = std::array<std::string, 4>;

  // `store` must outlive the console.
  explicit Console(
      Store& store, ExitListFiles exitListFiles = {}, Now now = [] { return Clock::now(); });

  // Answers one request whose path is under /admin/. Thread-safe.
  ConsoleResponse handle(const ConsoleRequest& request);

 private:
  struct Session;
  struct Call;

  ConsoleResponse route(Call& call);
  ConsoleResponse loginPage(Call& call, int status, const std::string& name,
                            const std::string& error);
  ConsoleResponse login(Call& call);
  ConsoleResponse logout(Call& call, const Session& session);
  ConsoleResponse overview(Call& call, const Session& session);
  ConsoleResponse recordList(Call& call, const Session& session);
  ConsoleResponse record(Call& call, const Session& session, std::int64_t id);
  ConsoleResponse exportRecords(Call& call, bool csv);
  ConsoleResponse accounts(Call& call, const Session& session);
  ConsoleResponse accountsPage(const Session& session, std::string notice, std::string error);

  Store& store_;
  const ExitListFiles exitListFiles_;
  Now now_;
};

}  // namespace netcheck::collector
