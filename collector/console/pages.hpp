#pragma once

// The console's pages, each one function of a plain struct that the server
// fills from the store: Chinese, complete HTML documents with the style
// inline (kConsoleStyle), no script. Every text of a record is escaped
// (html.hpp); every form that posts carries the page's CSRF token in the
// field kCsrfField.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/console/filters.hpp"
#include "collector/console/html.hpp"
#include "collector/console/record_view.hpp"

namespace netcheck::collector {

// The console's addresses, behind the same nginx as the uploads.
inline constexpr std::string_view kOverviewPath = "/admin/";
inline constexpr std::string_view kRecordsPath = "/admin/records";        // ?QUERY
inline constexpr std::string_view kRecordPathPrefix = "/admin/records/";  // ID
inline constexpr std::string_view kCsvExportPath = "/admin/export.csv";   // ?QUERY
inline constexpr std::string_view kJsonLinesExportPath = "/admin/export.jsonl";
inline constexpr std::string_view kLoginPath = "/admin/login";
inline constexpr std::string_view kLogoutPath = "/admin/logout";
inline constexpr std::string_view kAccountsPath = "/admin/accounts";

// The forms' field names.
inline constexpr std::string_view kCsrfField = "csrf";
inline constexpr std::string_view kAccountNameField = "name";
inline constexpr std::string_view kPasswordField = "password";
inline constexpr std::string_view kRoleField = "role";  // admin or viewer
// The accounts page's form: kActionField is add, delete or purge; purge
// deletes the records received before the day in kPurgeBeforeField.
inline constexpr std::string_view kActionField = "action";
inline constexpr std::string_view kPurgeBeforeField = "before";  // YYYY-MM-DD

// Who is looking, for the navigation of every page but the login.
struct PageFrame {
  std::string userName;
  bool isAdmin = false;
  // The token of the session's forms (the logout form is on every page).
  std::string csrfToken;
};

// Records with one (DNS line, exit line) pair.
struct PairCount {
  DnsLine dns;
  std::optional<Line> exit;
  std::int64_t count = 0;
};

// A school's latest record.
struct SchoolLatest {
  std::string school;
  std::int64_t recordId = 0;
  std::chrono::system_clock::time_point receivedAt;
  DnsLine dns;
  std::optional<Line> exit;
};

struct OverviewInput {
  std::vector<PairCount> pairs;
  // The schools that uploaded last, of `schoolCount` in all.
  std::vector<SchoolLatest> schools;
  std::int64_t schoolCount = 0;
  std::optional<std::chrono::system_clock::time_point> lastUpload;  // none: no record yet
};

// The pair counts as a table and a bar chart (inline SVG), the schools
// whose lines disagree first (the input's order otherwise kept) with a link
// to every record whose lines disagree, the last upload's time.
Html renderOverview(const PageFrame& frame, const OverviewInput& input);

struct RecordListInput {
  // The view as parseListQuery read it, and its errors.
  RecordFilter filter;
  std::vector<std::string> errors;
  // At most kRecordsPerPage records, newest first.
  std::vector<RecordView> rows;
  // The neighbouring pages' cursors (cursorAt), when there are such pages.
  std::optional<PageCursor> older;
  std::optional<PageCursor> newer;
};

// The cursor of the page before (newer) or after (older) `row`.
PageCursor cursorAt(const RecordView& row, CursorDirection direction);

// The filter form (it gets: the view is its address), the rows, links to
// the neighbouring pages and to both exports of the same filter.
Html renderRecordList(const PageFrame& frame, const RecordListInput& input);

struct RecordPageInput {
  RecordView view;
  // The body as received.
  std::string body;
  // The address the exit line was looked up for, and the file of the list
  // that holds it (empty when none does).
  std::string exitAddress;
  std::string exitListFile;
  // The same school's records before this one, newest first.
  std::vector<RecordView> earlier;
};

// Every member, the routing table and the interfaces as sent, both lines
// and why (the probe's answers with their labels; the exit address and its
// list), the school's earlier records.
Html renderRecord(const PageFrame& frame, const RecordPageInput& input);

struct LoginPageInput {
  // The token of the login form, bound to the login cookie.
  std::string csrfToken;
  // The name typed before, and why the login failed ("" at first).
  std::string name;
  std::string error;
};

Html renderLogin(const LoginPageInput& input);

struct AccountRow {
  std::string name;
  bool isAdmin = false;
  std::optional<std::chrono::system_clock::time_point> lastLogin;
};

struct AccountsPageInput {
  std::vector<AccountRow> accounts;
  // The outcome of the last form sent, if any.
  std::string notice;
  std::string error;
};

// For admins: the accounts with a delete form each (not for the one
// looking), a form to add one, a form to purge old records.
Html renderAccounts(const PageFrame& frame, const AccountsPageInput& input);

}  // namespace netcheck::collector
