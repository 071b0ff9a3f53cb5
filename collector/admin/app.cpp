#include "collector/admin/app.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>

#include "collector/auth/password.hpp"
#include "collector/auth/session.hpp"
#include "collector/auth/throttle.hpp"
#include "collector/auth/tokens.hpp"
#include "collector/base/account_name.hpp"
#include "collector/base/limits.hpp"
#include "collector/console/export.hpp"
#include "collector/console/filters.hpp"
#include "collector/console/headers.hpp"
#include "collector/console/pages.hpp"
#include "common/text.hpp"

namespace netcheck::collector {

namespace {

// What the CSRF tokens of the two kinds of form are bound to, beside the
// cookie that keys them.
constexpr std::string_view kLoginPurpose = "login";
constexpr std::string_view kSessionPurpose = "session";

// How the failed logins are counted in the store: an account's name and a
// caller's address each under a prefix, so that no name can stand for an
// address.
constexpr std::string_view kAccountKeyPrefix = "account ";
constexpr std::string_view kAddressKeyPrefix = "address ";

std::string accountThrottleKey(std::string_view name) {
  return std::string(kAccountKeyPrefix) + std::string(name.substr(0, kThrottleNameMaxBytes));
}

std::string addressThrottleKey(std::string_view caller) {
  return std::string(kAddressKeyPrefix) + throttleAddressKey(caller);
}

ConsoleResponse answer(int status) {
  ConsoleResponse response;
  response.status = status;
  for (const HeaderField& field : kSecurityHeaders)
    response.headers.emplace_back(field.name, field.value);
  return response;
}

ConsoleResponse page(int status, const Html& html) {
  ConsoleResponse response = answer(status);
  response.headers.emplace_back("Content-Type", kHtmlContentType);
  response.body = html.text();
  return response;
}

// A refusal in plain text; `why` is logged and shown alike, so it names
// nothing the request carried.
ConsoleResponse refusal(int status, std::string_view why) {
  ConsoleResponse response = answer(status);
  response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  response.body = std::string(why) + "\n";
  response.refusal = why;
  return response;
}

ConsoleResponse redirect(std::string_view location, int status = 303) {
  ConsoleResponse response = answer(status);
  response.headers.emplace_back("Location", location);
  return response;
}

ConsoleResponse storeFailed() {
  return refusal(503, "the store failed; try again shortly");
}

// The value of form field `name`, when it is there exactly once.
std::optional<std::string_view> field(const std::vector<std::pair<std::string, std::string>>& form,
                                      std::string_view name) {
  std::optional<std::string_view> found;
  for (const auto& [key, value] : form) {
    if (key != name)
      continue;
    if (found)
      return std::nullopt;
    found = value;
  }
  return found;
}

// "YYYY-MM-DD", a real day.
std::optional<std::chrono::year_month_day> parseDay(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-')
    return std::nullopt;
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  const auto number = [&](std::size_t from, std::size_t length, auto& out) {
    const char* first = text.data() + from;
    const char* last = first + length;
    return std::all_of(first, last, [](char c) { return c >= '0' && c <= '9'; }) &&
           std::from_chars(first, last, out).ptr == last;
  };
  if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day))
    return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{month},
                                        std::chrono::day{day}};
  if (!ymd.ok())
    return std::nullopt;
  return ymd;
}

}  // namespace

RecordView recordViewOf(const StoredRecord& stored) {
  RecordView view;
  view.id = stored.stored.id;
  view.receivedAt = stored.stored.upload.receivedAt;
  view.callerAddress = stored.stored.upload.callerAddress;
  view.host = stored.stored.upload.host;
  view.record = stored.stored.upload.record;
  view.dns = stored.dns;
  view.exit = stored.exit;
  return view;
}

OverviewInput overviewInputOf(const Overview& overview) {
  OverviewInput input;
  for (const LinePairCount& pair : overview.pairs)
    input.pairs.push_back({pair.dns, pair.exit, pair.count});
  for (const SchoolLatestRecord& school : overview.schools)
    input.schools.push_back({school.school, school.id, school.receivedAt, school.dns, school.exit});
  input.schoolCount = overview.schoolCount;
  input.lastUpload = overview.lastUpload;
  return input;
}

RecordSelection selectionOf(const RecordFilter& filter) {
  RecordSelection selection;
  selection.school = filter.school;
  selection.receivedFrom = receivedFromMicros(filter);
  selection.receivedBefore = receivedBeforeMicros(filter);
  selection.dns = filter.dns;
  if (filter.exit)
    selection.exit = filter.exit->line;
  selection.mismatchOnly = filter.mismatchOnly;
  return selection;
}

ConsoleResponse consoleRefusal(int status, std::string_view why) {
  return refusal(status, why);
}

std::optional<std::vector<std::pair<std::string, std::string>>> parseFormBody(
    std::string_view body) {
  std::vector<std::pair<std::string, std::string>> fields;
  while (!body.empty()) {
    const std::size_t end = std::min(body.find('&'), body.size());
    const std::string_view pair = body.substr(0, end);
    body.remove_prefix(std::min(end + 1, body.size()));
    if (pair.empty())
      continue;
    const std::size_t equals = std::min(pair.find('='), pair.size());
    std::optional<std::string> name = percentDecode(pair.substr(0, equals));
    std::optional<std::string> value =
        percentDecode(pair.substr(std::min(equals + 1, pair.size())));
    if (!name || !value)
      return std::nullopt;
    fields.emplace_back(std::move(*name), std::move(*value));
  }
  return fields;
}

bool isFormContentType(std::string_view contentType) {
  constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  const std::string_view type = contentType.substr(0, contentType.find(';'));
  std::string_view trimmed = type;
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t'))
    trimmed.remove_suffix(1);
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t'))
    trimmed.remove_prefix(1);
  return std::equal(trimmed.begin(), trimmed.end(), kForm.begin(), kForm.end(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

std::optional<std::int64_t> recordIdInPath(std::string_view path) {
  if (!path.starts_with(kRecordPathPrefix))
    return std::nullopt;
  const std::string_view digits = path.substr(kRecordPathPrefix.size());
  if (digits.empty() || digits.front() == '0' ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (error != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return id;
}

// The request under way: its parts as the routes need them.
struct Console::Call {
  const ConsoleRequest& request;
  std::string_view path;
  std::string_view query;
  Clock::time_point now;
  std::vector<std::pair<std::string, std::string>> form;
};

// A live session: its cookie's token (the key of its forms' CSRF token)
// and what the store keeps of it.
struct Console::Session {
  std::string token;
  SessionRecord record;
  Role role = Role::viewer;
  std::string csrf;

  PageFrame frame() const { return {record.accountName, role == Role::admin, csrf}; }
};

Console::Console(Store& store, ExitListFiles exitListFiles, Now now)
    : store_(store), exitListFiles_(std::move(exitListFiles)), now_(std::move(now)) {}

ConsoleResponse Console::handle(const ConsoleRequest& request) {
  const std::string_view target = request.target;
  const std::size_t question = target.find('?');
  Call call{request,
            target.substr(0, question),
            question == std::string_view::npos ? std::string_view() : target.substr(question + 1),
            now_(),
            {}};
  return route(call);
}

ConsoleResponse Console::route(Call& call) {
  if (call.path == "/admin")
    return redirect(kOverviewPath, 308);
  const std::string& method = call.request.method;
  const bool get = method == "GET";
  const bool post = method == "POST";
  if (!get && !post)
    return refusal(405, "use GET or POST");
  if (post) {
    if (!isFormContentType(call.request.contentType))
      return refusal(415, "forms are sent as application/x-www-form-urlencoded");
    auto form = parseFormBody(call.request.body);
    if (!form)
      return refusal(400, "the form does not decode");
    call.form = std::move(*form);
  }

  const std::string_view path = call.path;
  if (path == kLoginPath) {
    if (get)
      return loginPage(call, 200, {}, {});
    return login(call);
  }

  const bool known = path == kOverviewPath || path == kRecordsPath || path == kCsvExportPath ||
                     path == kJsonLinesExportPath || path == kLogoutPath || path == kAccountsPath ||
                     path.starts_with(kRecordPathPrefix);
  if (!known)
    return refusal(404, "no such page");

  // Every other page needs a live session.
  std::optional<Session> session;
  if (const auto cookie = cookieValue(call.request.cookies, kSessionCookieName)) {
    if (const auto tokenHash = sessionTokenHash(*cookie)) {
      const auto found = store_.findSession(*tokenHash, call.now);
      if (!found)
        return storeFailed();
      if (*found) {
        const SessionRecord& record = **found;
        const SessionTimes times{record.createdAt, record.lastSeenAt};
        const auto role = roleNamed(record.role);
        if (sessionState(times, call.now) == SessionState::live && role) {
          if (touchDue(times, call.now) && !store_.touchSession(*tokenHash, call.now))
            return storeFailed();
          session = Session{std::string(*cookie), record, *role,
                            csrfToken(*cookie, kSessionPurpose).value_or("")};
        } else {
          store_.revokeSession(*tokenHash);
        }
      }
    }
  }
  if (!session) {
    if (get)
      return redirect(kLoginPath);
    return refusal(401, "no live session: log in first");
  }
  if (post) {
    const auto token = field(call.form, kCsrfField);
    if (!token || !csrfTokenValid(session->token, kSessionPurpose, *token))
      return refusal(403, "the form's CSRF token is missing or wrong");
  }

  if (path == kLogoutPath) {
    if (!post)
      return refusal(405, "use POST");
    return logout(call, *session);
  }
  if (path == kAccountsPath) {
    if (!allows(session->role, Permission::manageAccounts))
      return refusal(403, "only an admin may manage accounts");
    return accounts(call, *session);
  }
  if (!get)
    return refusal(405, "use GET");
  if (!allows(session->role, Permission::viewRecords))
    return refusal(403, "this account may not view records");
  if (path == kOverviewPath)
    return overview(call, *session);
  if (path == kRecordsPath)
    return recordList(call, *session);
  if (path == kCsvExportPath)
    return exportRecords(call, true);
  if (path == kJsonLinesExportPath)
    return exportRecords(call, false);
  const std::optional<std::int64_t> id = recordIdInPath(path);
  if (!id)
    return refusal(404, "no such record");
  return record(call, *session, *id);
}

ConsoleResponse Console::loginPage(Call& call, int status, const std::string& name,
                                   const std::string& error) {
  // The browser's login cookie is kept while it is well formed, so that
  // two login forms open at once both work; else a new one.
  std::string token;
  if (const auto cookie = cookieValue(call.request.cookies, kLoginCookieName);
      cookie && sessionTokenHash(*cookie)) {
    token = std::string(*cookie);
  } else {
    const auto made = newSessionToken();
    if (!made)
      return refusal(500, "no randomness for a token");
    token = made->token;
  }
  LoginPageInput input;
  input.csrfToken = csrfToken(token, kLoginPurpose).value_or("");
  input.name = name;
  input.error = error;
  ConsoleResponse response = page(status, renderLogin(input));
  response.headers.emplace_back("Set-Cookie", loginCookie(token).value_or(""));
  return response;
}

ConsoleResponse Console::login(Call& call) {
  const std::string name(field(call.form, kAccountNameField).value_or(""));
  const std::string_view password = field(call.form, kPasswordField).value_or("");
  const auto cookie = cookieValue(call.request.cookies, kLoginCookieName);
  const auto token = field(call.form, kCsrfField);
  if (!cookie || !token || !csrfTokenValid(*cookie, kLoginPurpose, *token)) {
    ConsoleResponse response = loginPage(call, 403, name, "登录表单已过期，请重新登录。");
    response.refusal = "the login form's CSRF token is missing or wrong";
    return response;
  }

  // Slowed per account and per address, with the counts every collector on
  // the database shares; a slowed attempt is refused before its password
  // is looked at, and counts for nothing.
  const std::string keys[] = {accountThrottleKey(name), addressThrottleKey(call.request.caller)};
  std::chrono::seconds wait{0};
  bool stale[2] = {false, false};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto failures = store_.loginFailures(keys[i]);
    if (!failures)
      return storeFailed();
    if (failures->failures <= 0 || !failures->lastFailureAt)
      continue;
    // A clock that went back counts as no time passed.
    const Clock::time_point last = std::min(*failures->lastFailureAt, call.now);
    if (call.now - last >= kLoginFailureMemory) {
      stale[i] = true;
      continue;
    }
    const int count =
        static_cast<int>(std::min<std::int64_t>(failures->failures, std::int64_t{INT_MAX}));
    const Clock::time_point until = last + loginDelay(count);
    if (until > call.now)
      wait = std::max(wait, std::chrono::ceil<std::chrono::seconds>(until - call.now));
  }
  if (wait > std::chrono::seconds::zero()) {
    ConsoleResponse response = loginPage(
        call, 429, name, "登录失败次数过多，请 " + std::to_string(wait.count()) + " 秒后再试。");
    response.headers.emplace_back("Retry-After", std::to_string(wait.count()));
    response.refusal = "too many failed logins: slowed";
    return response;
  }

  std::optional<Account> account;
  if (accountNameProblem(name).empty()) {
    const auto found = store_.findAccount(name);
    if (!found)
      return storeFailed();
    if (*found && !(*found)->disabled)
      account = **found;
  }
  if (!loginPasswordMatches(account ? &account->passwordHash : nullptr, password)) {
    for (std::size_t i = 0; i < 2; ++i) {
      // Failures older than the throttle remembers start the count anew.
      if ((stale[i] && !store_.forgetLoginFailures(keys[i])) ||
          !store_.noteLoginFailure(keys[i], call.now))
        return storeFailed();
    }
    ConsoleResponse response = loginPage(call, 403, name, "用户名或密码错误。");
    response.refusal = "wrong name or password";
    return response;
  }

  // The account's failures are forgotten, the address's are not: one good
  // account must not open a way to guess at the others.
  if (!store_.forgetLoginFailures(keys[0]))
    return storeFailed();
  if (needsRehash(account->passwordHash)) {
    if (const auto hash = hashPassword(password))
      store_.setAccountPassword(account->name, *hash, call.now);
  }
  // Sessions that can no longer be used and failures the throttle no longer
  // counts are dropped now and then: at each login.
  store_.purgeSessions(call.now, call.now - kSessionIdleLimit);
  store_.purgeLoginFailures(call.now - kLoginFailureMemory);
  const auto made = newSessionToken();
  if (!made)
    return refusal(500, "no randomness for a token");
  if (!store_.createSession(made->tokenHash, account->id, call.now,
                            call.now + kSessionAbsoluteLimit))
    return storeFailed();
  ConsoleResponse response = redirect(kOverviewPath);
  response.headers.emplace_back("Set-Cookie", sessionCookie(made->token).value_or(""));
  return response;
}

ConsoleResponse Console::logout(Call&, const Session& session) {
  const auto tokenHash = sessionTokenHash(session.token);
  if (!tokenHash || !store_.revokeSession(*tokenHash))
    return storeFailed();
  ConsoleResponse response = redirect(kLoginPath);
  response.headers.emplace_back("Set-Cookie", clearedSessionCookie());
  return response;
}

ConsoleResponse Console::overview(Call&, const Session& session) {
  const auto read = store_.overview();
  if (!read)
    return storeFailed();
  return page(200, renderOverview(session.frame(), overviewInputOf(*read)));
}

ConsoleResponse Console::recordList(Call& call, const Session& session) {
  ParsedListQuery parsed = parseListQuery(call.query);
  std::optional<PageKey> start;
  if (parsed.query.cursor)
    start = PageKey{parsed.query.cursor->receivedAtMicros, parsed.query.cursor->id,
                    parsed.query.cursor->direction == CursorDirection::older};
  const auto read = store_.recordPage(selectionOf(parsed.query.filter), start, kRecordsPerPage);
  if (!read)
    return storeFailed();
  RecordListInput input;
  input.filter = parsed.query.filter;
  input.errors = std::move(parsed.errors);
  for (const StoredRecord& row : read->rows)
    input.rows.push_back(recordViewOf(row));
  if (!input.rows.empty()) {
    if (read->moreOlder)
      input.older = cursorAt(input.rows.back(), CursorDirection::older);
    if (read->moreNewer)
      input.newer = cursorAt(input.rows.front(), CursorDirection::newer);
  }
  return page(200, renderRecordList(session.frame(), input));
}

ConsoleResponse Console::record(Call&, const Session& session, std::int64_t id) {
  RecordLookup lookup = store_.recordWithEarlier(id, kRecordsPerPage);
  if (!lookup.ok)
    return storeFailed();
  if (!lookup.record)
    return refusal(404, "no such record");
  RecordPageInput input;
  input.view = recordViewOf(*lookup.record);
  input.body = lookup.record->stored.upload.body;
  // The exit line is the caller's address looked up in the lists.
  input.exitAddress = lookup.record->stored.upload.callerAddress;
  if (input.view.exit)
    input.exitListFile = exitListFiles_[static_cast<std::size_t>(*input.view.exit)];
  for (const StoredRecord& earlier : lookup.earlier)
    input.earlier.push_back(recordViewOf(earlier));
  return page(200, renderRecord(session.frame(), input));
}

ConsoleResponse Console::exportRecords(Call& call, bool csv) {
  const ParsedListQuery parsed = parseListQuery(call.query);
  if (!parsed.errors.empty()) {
    // Nothing but exactly the records asked for: a filter that did not
    // parse exports nothing.
    ConsoleResponse response = refusal(400, "the export's filter does not parse");
    for (const std::string& error : parsed.errors)
      response.body += error + "\n";
    return response;
  }
  ConsoleResponse response = answer(200);
  response.headers.emplace_back("Content-Type", csv ? kCsvContentType : kJsonLinesContentType);
  response.headers.emplace_back("Content-Disposition",
                                csv ? kCsvDisposition : kJsonLinesDisposition);
  response.stream = [this, selection = selectionOf(parsed.query.filter),
                     csv](const ChunkWriter& write) {
    std::string pending;
    const ExportSink sink = [&pending](std::string_view piece) { pending += piece; };
    if (csv)
      writeCsvHead(sink);
    bool open = true;
    const bool read = store_.forEachRecord(selection, [&](const StoredRecord& stored) {
      const RecordView view = recordViewOf(stored);
      if (csv)
        writeCsvRow(sink, view);
      else
        writeJsonLine(sink, view);
      if (pending.size() >= kExportChunkBytes) {
        open = write(pending);
        pending.clear();
      }
      return open;
    });
    if (open && read && !pending.empty())
      open = write(pending);
    return open && read;
  };
  return response;
}

ConsoleResponse Console::accountsPage(const Session& session, std::string notice,
                                      std::string error) {
  const auto read = store_.accounts();
  if (!read)
    return storeFailed();
  AccountsPageInput input;
  for (const Account& account : *read)
    input.accounts.push_back(
        {account.name, account.role == roleName(Role::admin), account.lastLoginAt});
  input.notice = std::move(notice);
  input.error = std::move(error);
  return page(200, renderAccounts(session.frame(), input));
}

ConsoleResponse Console::accounts(Call& call, const Session& session) {
  if (call.request.method == "GET")
    return accountsPage(session, {}, {});
  const std::string_view action = field(call.form, kActionField).value_or("");
  const std::string name(field(call.form, kAccountNameField).value_or(""));
  if (action == "add") {
    const std::string_view password = field(call.form, kPasswordField).value_or("");
    const auto role = roleNamed(field(call.form, kRoleField).value_or(""));
    if (!accountNameProblem(name).empty())
      return accountsPage(session, {},
                          "用户名须为 1 至 " + std::to_string(kAccountNameMaxBytes) +
                              " 字节的文字，不含空格和控制字符。");
    if (!passwordAcceptable(password))
      return accountsPage(session, {},
                          "密码须为 " + std::to_string(kPasswordMinBytes) + " 至 " +
                              std::to_string(kPasswordMaxBytes) + " 字节。");
    if (!role)
      return accountsPage(session, {}, "角色须为管理员或查看者。");
    const auto hash = hashPassword(password);
    if (!hash)
      return refusal(500, "the password cannot be hashed now");
    switch (store_.addAccount(name, std::string(roleName(*role)), *hash, call.now)) {
      case AccountChange::done:
        return accountsPage(session, "已添加账户 " + name + "。", {});
      case AccountChange::exists:
        return accountsPage(session, {}, "账户 " + name + " 已存在。");
      case AccountChange::notFound:
      case AccountChange::failed:
        break;
    }
    return storeFailed();
  }
  if (action == "delete") {
    if (name == session.record.accountName)
      return accountsPage(session, {}, "不能删除自己的账户。");
    switch (store_.removeAccount(name)) {
      case AccountChange::done:
        return accountsPage(session, "已删除账户 " + name + "。", {});
      case AccountChange::notFound:
        return accountsPage(session, {}, "没有账户 " + name + "。");
      case AccountChange::exists:
      case AccountChange::failed:
        break;
    }
    return storeFailed();
  }
  if (action == "purge") {
    if (!allows(session.role, Permission::purge))
      return refusal(403, "only an admin may purge records");
    const auto day = parseDay(field(call.form, kPurgeBeforeField).value_or(""));
    if (!day)
      return accountsPage(session, {}, "日期须为 YYYY-MM-DD。");
    const auto deleted = store_.purgeBefore(std::chrono::sys_days(*day));
    if (!deleted)
      return storeFailed();
    return accountsPage(session, "已删除 " + std::to_string(*deleted) + " 条记录。", {});
  }
  return accountsPage(session, {}, "未知的操作。");
}

}  // namespace netcheck::collector
