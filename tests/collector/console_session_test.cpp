// The console's sessions and login throttle over time: the console with a
// clock of the test's own over a SQLite store in a temporary directory, so
// that hours pass in an instant.
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>

#include "collector/admin/app.hpp"
#include "collector/auth/password.hpp"
#include "collector/auth/session.hpp"
#include "collector/auth/throttle.hpp"
#include "tests/support/test_support.hpp"

namespace netcheck::collector {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPassword = "correct horse battery";

class ConsoleSessionTest : public testing::Test {
 protected:
  void SetUp() override {
    OpenResult opened = openStore((dir_ / "records.db").string(), SchemaAccess::upgrade);
    ASSERT_TRUE(opened.store) << opened.error;
    store_ = std::move(opened.store);
    const auto hash = hashPassword(kPassword);
    ASSERT_TRUE(hash);
    ASSERT_EQ(store_->addAccount("alice", "admin", *hash, now_), AccountChange::done);
    console_.emplace(*store_, Console::ExitListFiles{}, [this] { return now_; });
  }

  ConsoleResponse request(const std::string& method, const std::string& target,
                          const std::map<std::string, std::string>& cookies,
                          const std::string& body = "",
                          const std::string& caller = "198.51.100.7") {
    ConsoleRequest sent;
    sent.method = method;
    sent.target = target;
    for (const auto& [name, value] : cookies)
      sent.cookies += (sent.cookies.empty() ? "" : "; ") + name + "=" + value;
    sent.contentType = "application/x-www-form-urlencoded";
    sent.body = body;
    sent.caller = caller;
    return console_->handle(sent);
  }

  static std::string header(const ConsoleResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers) {
      if (key == name)
        return value;
    }
    return {};
  }

  static std::string cookieSet(const ConsoleResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers) {
      if (key == "Set-Cookie" && value.starts_with(std::string(name) + "="))
        return value.substr(name.size() + 1, value.find(';') - name.size() - 1);
    }
    return {};
  }

  // A login as alice with `password` from `caller`: the login form fetched,
  // then sent. The answer, and the session cookie it set.
  std::pair<ConsoleResponse, std::string> login(std::string_view password,
                                                const std::string& caller = "198.51.100.7") {
    const ConsoleResponse form = request("GET", "/admin/login", {});
    const std::string loginCookie = cookieSet(form, kLoginCookieName);
    std::smatch csrf;
    EXPECT_TRUE(std::regex_search(form.body, csrf, std::regex("name=\"csrf\" value=\"([^\"]+)\"")));
    const ConsoleResponse answer =
        request("POST", "/admin/login", {{std::string(kLoginCookieName), loginCookie}},
                "csrf=" + csrf[1].str() + "&name=alice&password=" + std::string(password), caller);
    return {answer, cookieSet(answer, kSessionCookieName)};
  }

  int overview(const std::string& session) {
    return request("GET", "/admin/", {{std::string(kSessionCookieName), session}}).status;
  }

  test::TempDir dir_;
  std::unique_ptr<Store> store_;
  Clock::time_point now_ = std::chrono::sys_days(std::chrono::year_month_day(
      std::chrono::year(2026), std::chrono::month(3), std::chrono::day(1)));
  std::optional<Console> console_;
};

TEST_F(ConsoleSessionTest, IdleAndAbsoluteLimits) {
  const std::string session = login(kPassword).second;
  ASSERT_FALSE(session.empty());
  // Each use within the idle limit keeps the session (its last use written
  // back), until the absolute limit ends it whatever its use.
  const Clock::time_point start = now_;
  while (now_ + kSessionIdleLimit - 1min < start + kSessionAbsoluteLimit) {
    now_ += kSessionIdleLimit - 1min;
    ASSERT_EQ(overview(session), 200) << (now_ - start) / 1min << " minutes in";
  }
  now_ = start + kSessionAbsoluteLimit;
  EXPECT_EQ(overview(session), 303);

  // Unused for the idle limit: ended, and not back when used again at once.
  const std::string idle = login(kPassword).second;
  now_ += kSessionIdleLimit - 1s;
  EXPECT_EQ(overview(idle), 200);
  now_ += kSessionIdleLimit;
  EXPECT_EQ(overview(idle), 303);
  now_ += 1s;
  EXPECT_EQ(overview(idle), 303);
}

TEST_F(ConsoleSessionTest, FailedLoginsWaitLongerEachTime) {
  for (int i = 0; i < kFreeLoginFailures; ++i)
    ASSERT_EQ(login("wrong").first.status, 403);
  // Refused before the password is looked at, until the wait has passed.
  const auto throttled = login(kPassword).first;
  EXPECT_EQ(throttled.status, 429);
  EXPECT_EQ(header(throttled, "Retry-After"), "1");
  now_ += kFirstLoginDelay;
  EXPECT_EQ(login("wrong").first.status, 403);
  // The next wait is twice as long; an attempt within it counts for nothing.
  now_ += kFirstLoginDelay;
  EXPECT_EQ(login(kPassword).first.status, 429);
  now_ += kFirstLoginDelay;
  const auto [answer, session] = login(kPassword);
  EXPECT_EQ(answer.status, 303);
  EXPECT_EQ(overview(session), 200);

  // The account's count was forgotten at the login, the address's was not:
  // one more failure from there and the address waits again; from another
  // address the account is free.
  EXPECT_EQ(login("wrong").first.status, 403);
  EXPECT_EQ(login(kPassword).first.status, 429);
  EXPECT_EQ(login(kPassword, "203.0.113.9").first.status, 303);

  // Failures a day old count no more: the count starts again.
  now_ += kLoginFailureMemory;
  EXPECT_EQ(login("wrong").first.status, 403);
  EXPECT_EQ(login(kPassword).first.status, 303);
}

TEST_F(ConsoleSessionTest, LoginRehashesAPasswordOfAnotherCost) {
  char cheap[crypto_pwhash_STRBYTES];
  ASSERT_EQ(crypto_pwhash_str(cheap, kPassword.data(), kPassword.size(), crypto_pwhash_OPSLIMIT_MIN,
                              crypto_pwhash_MEMLIMIT_MIN),
            0);
  ASSERT_TRUE(needsRehash(cheap));
  ASSERT_EQ(store_->setAccountPassword("alice", cheap, now_), AccountChange::done);
  EXPECT_EQ(login(kPassword).first.status, 303);
  const auto stored = store_->findAccount("alice");
  ASSERT_TRUE(stored && *stored);
  EXPECT_NE((*stored)->passwordHash, cheap);
  EXPECT_FALSE(needsRehash((*stored)->passwordHash));
  EXPECT_TRUE(verifyPassword((*stored)->passwordHash, kPassword));
}

}  // namespace
}  // namespace netcheck::collector
