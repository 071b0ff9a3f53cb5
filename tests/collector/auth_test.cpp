/*
 * Pins the rules behind signing in to the collector: password hashes, session tokens and their
 * cookies, form tokens, session time limits, roles and the delay after failed logins. A token from
 * newSessionToken runs through several of these: it is hashed by sessionTokenHash, sent as a
 * cookie value and used as the key for csrfToken, and each of them turns down text that is not a
 * well-formed token. Session times are passed in as arguments, so no test has to wait.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "collector/auth/password.hpp"
#include "collector/auth/session.hpp"
#include "collector/auth/throttle.hpp"
#include "collector/auth/tokens.hpp"

namespace netcheck::collector {
namespace {

using namespace std::chrono_literals;

TEST(Password, HashVerifyAndRehash) {
  const std::optional<std::string> hash = hashPassword("correct horse battery");
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->rfind("$argon2id$", 0), 0U);
  EXPECT_TRUE(verifyPassword(*hash, "correct horse battery"));
  EXPECT_FALSE(verifyPassword(*hash, "correct horse batterY"));
  EXPECT_FALSE(verifyPassword(*hash, ""));
  // The count of 23 takes in the NUL and the x after the 21 characters of the password, so a
  // comparison that stopped at the NUL would match here.
  EXPECT_FALSE(verifyPassword(*hash, std::string("correct horse battery\0x", 23)));
  EXPECT_NE(hashPassword("correct horse battery"), hash);  // a salt of its own
  EXPECT_FALSE(needsRehash(*hash));
  EXPECT_TRUE(loginPasswordMatches(&*hash, "correct horse battery"));
  EXPECT_FALSE(loginPasswordMatches(&*hash, "wrong"));
  // A null hash stands for an unknown account name and gives the same plain false as a wrong
  // password.
  EXPECT_FALSE(loginPasswordMatches(nullptr, "no account has this name"));

  // The same hash at another cost, and texts that are no Argon2id hash.
  std::string otherCost = *hash;
  const std::size_t t = otherCost.find(",t=");
  ASSERT_NE(t, std::string::npos);
  // Changes the first digit of the time cost to a different one, 9 to 8 and anything else to 9.
  // The text keeps the form of a hash, but the password hashed at that cost no longer gives the
  // stored result.
  otherCost[t + 3] = otherCost[t + 3] == '9' ? '8' : '9';
  EXPECT_TRUE(needsRehash(otherCost));
  EXPECT_FALSE(verifyPassword(otherCost, "correct horse battery"));
  // Text that cannot be read as a hash asks for a rehash and matches no password. The 200 extra
  // letters and the inserted NUL check that neither a long tail nor an early end is overlooked.
  for (const std::string& bad :
       {std::string(), std::string("plain"),
        std::string("$argon2i$v=19$m=4096,t=3,p=1$c2FsdA$aGFzaA"), *hash + std::string(200, 'A'),
        std::string(*hash).insert(5, 1, '\0')}) {
    EXPECT_TRUE(needsRehash(bad)) << bad;
    EXPECT_FALSE(verifyPassword(bad, "correct horse battery")) << bad;
  }

  EXPECT_FALSE(passwordAcceptable(std::string(kPasswordMinBytes - 1, 'x')));
  EXPECT_TRUE(passwordAcceptable(std::string(kPasswordMinBytes, 'x')));
  EXPECT_FALSE(passwordAcceptable(std::string(kPasswordMaxBytes + 1, 'x')));
}

TEST(SessionToken, FreshUniqueAndOnlyItsHashKept) {
  std::set<std::string> tokens;
  std::set<std::string> hashes;
  for (int i = 0; i < 200; ++i) {
    const std::optional<NewSessionToken> made = newSessionToken();
    ASSERT_TRUE(made);
    // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
    EXPECT_EQ(made->token.size(), 43U);
    EXPECT_EQ(made->token.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(made->tokenHash.size(), 64U);
    EXPECT_EQ(made->tokenHash.find(made->token), std::string::npos);
    EXPECT_EQ(sessionTokenHash(made->token), made->tokenHash);
    tokens.insert(made->token);
    hashes.insert(made->tokenHash);
  }
  EXPECT_EQ(tokens.size(), 200U);
  EXPECT_EQ(hashes.size(), 200U);

  const std::string token = newSessionToken()->token;
  // 256 bits in 43 characters: the last one's two low bits are unused, and
  // a token with them set is another text for the same bytes.
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string nonCanonical = token;
  // A canonical token's last index is a multiple of 4, so flipping the lowest bit sets an unused
  // one: E, index 4, becomes F, index 5.
  nonCanonical.back() = alphabet[alphabet.find(token.back()) ^ 1];
  for (const std::string& bad :
       {std::string(), token.substr(1), token + "A", std::string(token).replace(3, 1, "+"),
        std::string(token).replace(3, 1, "="), nonCanonical})
    EXPECT_EQ(sessionTokenHash(bad), std::nullopt) << bad;
}

TEST(CsrfToken, BoundToItsCookieAndPurpose) {
  const std::string cookie = newSessionToken()->token;
  const std::string otherCookie = newSessionToken()->token;
  const std::optional<std::string> token = csrfToken(cookie, "forms");
  ASSERT_TRUE(token);
  EXPECT_EQ(csrfToken(cookie, "forms"), token);  // any collector makes the same
  EXPECT_TRUE(csrfTokenValid(cookie, "forms", *token));
  EXPECT_FALSE(csrfTokenValid(otherCookie, "forms", *token));
  EXPECT_FALSE(csrfTokenValid(cookie, "login", *token));
  EXPECT_FALSE(csrfTokenValid(cookie, "forms", *csrfToken(otherCookie, "forms")));
  std::string tampered = *token;
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  for (const std::string& bad : {tampered, token->substr(1), *token + "A", std::string()})
    EXPECT_FALSE(csrfTokenValid(cookie, "forms", bad)) << bad;
  // Only a cookie newSessionToken made is a key: not one an attacker could
  // choose short, nor the same bytes written another way.
  for (const std::string& bad : {std::string(), cookie.substr(1), cookie + "A"}) {
    EXPECT_EQ(csrfToken(bad, "forms"), std::nullopt) << bad;
    EXPECT_FALSE(csrfTokenValid(bad, "forms", *token)) << bad;
  }
}

TEST(SessionCookie, Attributes) {
  const std::string token = newSessionToken()->token;
  const std::optional<std::string> cookie = sessionCookie(token);
  ASSERT_TRUE(cookie);
  // 43200 seconds are 12 hours; the login cookie below lasts 900, which is 15 minutes.
  EXPECT_EQ(*cookie, std::string(kSessionCookieName) + "=" + token +
                         "; Path=/admin/; Max-Age=43200; Secure; HttpOnly; SameSite=Strict");
  EXPECT_EQ(*loginCookie(token),
            std::string(kLoginCookieName) + "=" + token +
                "; Path=/admin/; Max-Age=900; Secure; HttpOnly; SameSite=Strict");
  // Max-Age=0 makes the browser drop the cookie, which works only when name and path match those
  // it was set with.
  EXPECT_EQ(clearedSessionCookie(),
            std::string(kSessionCookieName) +
                "=; Path=/admin/; Max-Age=0; Secure; HttpOnly; SameSite=Strict");
  // Nothing but a token may reach the header.
  EXPECT_EQ(sessionCookie("x; Domain=evil.example"), std::nullopt);
  EXPECT_EQ(sessionCookie(token + "\r\nSet-Cookie: a=b"), std::nullopt);
}

TEST(SessionCookie, ValueFromTheCookieHeader) {
  const std::string name(kSessionCookieName);
  struct Case {
    std::string header;
    std::optional<std::string> value;
  };
  // The name must match as a whole, blanks after the value are cut off, and a name sent twice
  // yields no value instead of the first.
  const Case cases[] = {
      {name + "=abc", "abc"},
      {"a=1; " + name + "=abc ; b=2", "abc"},
      {"x" + name + "=abc", std::nullopt},
      {name + "=abc; " + name + "=def", std::nullopt},  // which is ours is not known
      {"a=1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<std::string_view> value = cookieValue(c.header, kSessionCookieName);
    EXPECT_EQ(value ? std::optional<std::string>(*value) : std::nullopt, c.value) << c.header;
  }
}

TEST(Session, IdleAndAbsoluteLimits) {
  const SessionClock::time_point login = SessionClock::time_point(1'765'000'000s);
  struct Case {
    SessionClock::duration lastSeen;  // after login
    SessionClock::duration now;       // after login
    SessionState state;
  };
  // At exactly a limit the session has ended; one second earlier it is still live. The rows with
  // 11 h 50 min place the last request late, so that the idle limit has not run out and the
  // absolute one decides.
  const Case cases[] = {
      {0s, 0s, SessionState::live},
      {0s, kSessionIdleLimit - 1s, SessionState::live},
      {0s, kSessionIdleLimit, SessionState::idle},
      {11h + 50min, kSessionAbsoluteLimit - 1s, SessionState::live},
      {11h + 50min, kSessionAbsoluteLimit, SessionState::expired},
      {0s, -1h, SessionState::live},  // the clock went back
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sessionState({login, login + c.lastSeen}, login + c.now), c.state)
        << std::chrono::duration_cast<std::chrono::seconds>(c.now).count();
  }
  EXPECT_FALSE(touchDue({login, login}, login + 59s));
  EXPECT_TRUE(touchDue({login, login}, login + 60s));
}

TEST(Roles, WhatEachMayDo) {
  EXPECT_TRUE(allows(Role::viewer, Permission::viewRecords));
  EXPECT_FALSE(allows(Role::viewer, Permission::manageAccounts));
  EXPECT_FALSE(allows(Role::viewer, Permission::purge));
  EXPECT_TRUE(allows(Role::admin, Permission::manageAccounts));
  EXPECT_TRUE(allows(Role::admin, Permission::purge));
  for (const Role role : {Role::admin, Role::viewer})
    EXPECT_EQ(roleNamed(roleName(role)), role);
  EXPECT_EQ(roleNamed("Admin"), std::nullopt);
  EXPECT_EQ(roleNamed(""), std::nullopt);
}

TEST(LoginThrottle, DelaysDoubleToTheCap) {
  // From kFreeLoginFailures on, the delay is the first delay doubled once for each further
  // failure: 3 more give 2 * 2 * 2 = 8 times. The last two rows would need a factor of 2^40 and
  // far beyond, so the cap has to hold without the doubling overflowing.
  const std::pair<int, std::chrono::seconds> cases[] = {
      {0, 0s},
      {kFreeLoginFailures - 1, 0s},
      {kFreeLoginFailures, kFirstLoginDelay},
      {kFreeLoginFailures + 1, 2 * kFirstLoginDelay},
      {kFreeLoginFailures + 3, 8 * kFirstLoginDelay},
      {kFreeLoginFailures + 40, kMaxLoginDelay},
      {1'000'000, kMaxLoginDelay},
  };
  for (const auto& [failures, delay] : cases)
    EXPECT_EQ(loginDelay(failures), delay) << failures;
}

TEST(LoginThrottle, AddressKeys) {
  // An IPv6 caller is counted by its /64, the first four groups, since one host can usually pick
  // any address inside it. A mapped address shares the key of its IPv4 form, and text that is no
  // address is used as it stands.
  const std::pair<const char*, const char*> cases[] = {
      {"198.51.100.1", "198.51.100.1"},
      {"::ffff:198.51.100.1", "198.51.100.1"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::", "2001:db8:1:2::/64"},
      {"unix:/run/sock", "unix:/run/sock"},
  };
  for (const auto& [address, key] : cases)
    EXPECT_EQ(throttleAddressKey(address), key) << address;
  EXPECT_EQ(throttleAddressKey(std::string(1000, 'x')).size(), kThrottleNameMaxBytes);
}

}  // namespace
}  // namespace netcheck::collector
