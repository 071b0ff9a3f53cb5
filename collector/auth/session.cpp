/*
 * Decides from two stored times whether a session still lives, builds and reads the cookies that
 * carry its token, and maps roles to permissions. Nothing here keeps state or reads the clock:
 * callers pass in the times and the current moment. Durations go through one clamped subtraction,
 * and both token cookies through one builder that checks the token first.
 */
#include "collector/auth/session.hpp"

#include "collector/auth/tokens.hpp"

namespace netcheck::collector {

namespace {

// Time from `earlier` to `later`, zero when the clock went back.
SessionClock::duration since(SessionClock::time_point earlier, SessionClock::time_point later) {
  return later > earlier ? later - earlier : SessionClock::duration::zero();
}

std::optional<std::string> cookie(std::string_view name, std::string_view token,
                                  std::chrono::seconds maxAge) {
  // Only used as a format check here; the hash itself is dropped.
  if (!sessionTokenHash(token))
    return std::nullopt;
  std::string value(name);
  value += '=';
  value += token;
  // The limits convert to whole seconds: 12 hours gives Max-Age=43200, 15 minutes gives 900.
  value += "; Path=/admin/; Max-Age=" + std::to_string(maxAge.count()) +
           "; Secure; HttpOnly; SameSite=Strict";
  return value;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

SessionState sessionState(const SessionTimes& times, SessionClock::time_point now) {
  // Tested first, so a session past both limits is expired, not idle: created 13 hours ago and
  // last used 40 minutes ago gives expired.
  if (since(times.createdAt, now) >= kSessionAbsoluteLimit)
    return SessionState::expired;
  if (since(times.lastSeenAt, now) >= kSessionIdleLimit)
    return SessionState::idle;
  return SessionState::live;
}

bool touchDue(const SessionTimes& times, SessionClock::time_point now) {
  // Skipped writes leave lastSeenAt up to a minute behind: written at 10:00:00 and used again at
  // 10:00:59, a session turns idle at 10:30:00.
  return since(times.lastSeenAt, now) >= kSessionTouchInterval;
}

std::optional<std::string> sessionCookie(std::string_view token) {
  return cookie(kSessionCookieName, token, kSessionAbsoluteLimit);
}

std::optional<std::string> loginCookie(std::string_view token) {
  return cookie(kLoginCookieName, token, kLoginFormLifetime);
}

std::string clearedSessionCookie() {
  // Name and Path must match those of the cookie set at login, or the browser would keep the old
  // one.
  return std::string(kSessionCookieName) +
         "=; Path=/admin/; Max-Age=0; Secure; HttpOnly; SameSite=Strict";
}

std::optional<std::string_view> cookieValue(std::string_view cookieHeader, std::string_view name) {
  std::optional<std::string_view> found;
  while (!cookieHeader.empty()) {
    const std::size_t semicolon = cookieHeader.find(';');
    const std::string_view pair = trimmed(cookieHeader.substr(0, semicolon));
    // Advances before the checks below, so that a skipped pair cannot stall the loop.
    cookieHeader = semicolon == std::string_view::npos ? std::string_view()
                                                       : cookieHeader.substr(semicolon + 1);
    // Splits at the first '=', so a value may itself contain one.
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos || trimmed(pair.substr(0, eq)) != name)
      continue;
    if (found)
      return std::nullopt;
    found = trimmed(pair.substr(eq + 1));
  }
  return found;
}

std::string_view roleName(Role role) {
  return role == Role::admin ? "admin" : "viewer";
}

std::optional<Role> roleNamed(std::string_view name) {
  if (name == "admin")
    return Role::admin;
  if (name == "viewer")
    return Role::viewer;
  return std::nullopt;
}

bool allows(Role role, Permission permission) {
  switch (permission) {
    case Permission::viewRecords:
      return true;
    case Permission::manageAccounts:
    case Permission::purge:
      return role == Role::admin;
  }
  // Reached only by a value outside the enum, which is denied.
  return false;
}

}  // namespace netcheck::collector
