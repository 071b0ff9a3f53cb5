#pragma once

// Session tokens and CSRF tokens. A session token is 32 random bytes in
// base64url, given to the browser alone: the database keeps only its hash,
// so that a copy of the database opens no session. A CSRF token is a MAC,
// under the server's key, of what a form is bound to (the session's token
// hash, or before a login the login cookie's), so that another session's
// token or an altered one is refused.

#include <array>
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

// The key of the CSRF tokens' MAC.
inline constexpr std::size_t kServerKeyBytes = 32;

class ServerKey {
 public:
  // A fresh random key; nullopt when libsodium cannot start.
  static std::optional<ServerKey> generate();
  // A key as text() wrote it; nullopt for any other text.
  static std::optional<ServerKey> fromText(std::string_view text);
  // base64url, for the server's settings.
  std::string text() const;
  const std::array<unsigned char, kServerKeyBytes>& bytes() const { return bytes_; }

 private:
  ServerKey() = default;
  std::array<unsigned char, kServerKeyBytes> bytes_{};
};

// The CSRF token of forms bound to `binding`: base64url of
// HMAC-SHA-512-256 (libsodium's crypto_auth) over it.
std::string csrfToken(const ServerKey& key, std::string_view binding);

// Whether `token` is csrfToken(key, binding), compared in constant time.
bool csrfTokenValid(const ServerKey& key, std::string_view binding, std::string_view token);

}  // namespace netcheck::collector
