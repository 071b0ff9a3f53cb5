#pragma once

// Session tokens and CSRF tokens. A session token is 32 random bytes in
// base64url, given to the browser alone: the database keeps only its hash,
// so that a copy of the database opens no session. A CSRF token is a MAC of
// a form's purpose keyed by the cookie's token (the session's, or before a
// login the login cookie's), so that another browser's token or an altered
// one is refused.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace netcheck::collector {

inline constexpr std::size_t kSessionTokenBytes = 32;

struct NewSessionToken {
  std::string token;      // for the cookie: base64url, no padding
  std::string tokenHash;  // for the database: sessionTokenHash(token)
};

// A fresh token from the system's randomness; nullopt when libsodium cannot
// start.
std::optional<NewSessionToken> newSessionToken();

// The hash the database keeps of `token` (BLAKE2b-256, lower-case hex);
// nullopt for text newSessionToken never makes, so a cookie of any other
// form finds no session.
std::optional<std::string> sessionTokenHash(std::string_view token);

// The CSRF token of the forms shown to the browser that holds `cookieToken`
// (its session's token, or before a login its login cookie's), bound to
// `purpose`: base64url of HMAC-SHA-512-256 (libsodium's crypto_auth) keyed
// by the token's bytes. The browser alone holds that key and the server
// keeps nothing of it, so every collector on one database checks the token
// alike, across restarts, with no secret of its own; another browser's
// token or an altered one is refused. nullopt for a cookie token
// newSessionToken never makes.
std::optional<std::string> csrfToken(std::string_view cookieToken, std::string_view purpose);

// Whether `token` is csrfToken(cookieToken, purpose), compared in constant
// time; false for a cookie token of any other form.
bool csrfTokenValid(std::string_view cookieToken, std::string_view purpose, std::string_view token);

}  // namespace netcheck::collector
