#pragma once

// The console's session rules, written once: how long a session lives, its
// cookie, and what each role may do.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace netcheck::collector {

using SessionClock = std::chrono::system_clock;

// A session ends after this long without a request, and this long after the
// login whatever its use.
inline constexpr std::chrono::minutes kSessionIdleLimit{30};
inline constexpr std::chrono::hours kSessionAbsoluteLimit{12};
// A session's last use is written back at most this often.
inline constexpr std::chrono::minutes kSessionTouchInterval{1};

// The session's times as the database keeps them.
struct SessionTimes {
  SessionClock::time_point createdAt;
  SessionClock::time_point lastSeenAt;
};

enum class SessionState {
  live,
  idle,     // unused for kSessionIdleLimit or longer
  expired,  // created kSessionAbsoluteLimit or longer ago
};

// The state of a session at `now`. A clock that went back counts as no time
// passed.
SessionState sessionState(const SessionTimes& times, SessionClock::time_point now);

// Whether a request of a live session at `now` should write lastSeenAt.
bool touchDue(const SessionTimes& times, SessionClock::time_point now);

// The cookies: the session's token, and before a login the token the login
// form's CSRF token is bound to. "__Secure-": browsers take them only over
// HTTPS with Secure set.
inline constexpr std::string_view kSessionCookieName = "__Secure-netcheck-session";
inline constexpr std::string_view kLoginCookieName = "__Secure-netcheck-login";
// How long a login form may be filled in.
inline constexpr std::chrono::minutes kLoginFormLifetime{15};

// Set-Cookie values: NAME=TOKEN; Path=/admin/; Max-Age=SECONDS; Secure;
// HttpOnly; SameSite=Strict. The token is one newSessionToken made (base64url
// alone); nullopt for any other text, which a header must not carry.
std::optional<std::string> sessionCookie(std::string_view token);
std::optional<std::string> loginCookie(std::string_view token);
// The Set-Cookie value that ends the session cookie at logout (Max-Age=0).
std::string clearedSessionCookie();

// The value of the cookie `name` in a request's Cookie header; nullopt when
// it is absent or there more than once (which one a browser sent is not
// known then).
std::optional<std::string_view> cookieValue(std::string_view cookieHeader, std::string_view name);

enum class Role { admin, viewer };

// "admin" and "viewer", as `user add --role` takes them and the database
// keeps them.
std::string_view roleName(Role role);
std::optional<Role> roleNamed(std::string_view name);

enum class Permission {
  viewRecords,     // the overview, the list, a record, the exports
  manageAccounts,  // the accounts page and its forms
  purge,           // deleting records
};

bool allows(Role role, Permission permission);

}  // namespace netcheck::collector
