#pragma once

// Account passwords, kept only as Argon2id hashes in libsodium's string
// form ("$argon2id$v=19$m=...,t=...,p=1$salt$hash"), which carries its own
// salt and cost.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace netcheck::collector {

// The shortest and longest password an account may be given, in bytes.
inline constexpr std::size_t kPasswordMinBytes = 12;
inline constexpr std::size_t kPasswordMaxBytes = 1024;

// Whether `password` may be set: its length within the bounds above.
bool passwordAcceptable(std::string_view password);

// `password`'s hash at this build's cost (libsodium's interactive limits:
// the console is a login form on a shared server); nullopt when libsodium
// cannot start or the memory the hash needs is not there.
std::optional<std::string> hashPassword(std::string_view password);

// Whether `password` is the one `hash` was made from, in time independent of
// where they differ. False for a hash that is not in the form above, and for
// a password over kPasswordMaxBytes (no hash is made of one).
bool verifyPassword(std::string_view hash, std::string_view password);

// The login's check: whether `password` is the account's, `storedHash`
// being its hash, or null for a name with no account. A name without an
// account costs the same work as one with, so that the time a login takes
// does not tell which names exist.
bool loginPasswordMatches(const std::string* storedHash, std::string_view password);

// Whether `hash` was made at another cost than this build's, so that the
// next successful login should store a new hash (or is no Argon2id hash).
bool needsRehash(std::string_view hash);

}  // namespace netcheck::collector
