/*
 * Turns passwords into Argon2id hash strings and checks them through libsodium. Hashing and the
 * rehash check share one pair of cost limits, so raising these makes older hashes due for
 * replacement. Functions that call libsodium start it first and report failure through their
 * return value.
 */
#include "collector/auth/password.hpp"

#include <sodium.h>

#include "collector/auth/sodium_start.hpp"

namespace netcheck::collector {

namespace {

// The cost of every hash this build makes.
constexpr unsigned long long kHashOps = crypto_pwhash_OPSLIMIT_INTERACTIVE;
constexpr std::size_t kHashMemory = crypto_pwhash_MEMLIMIT_INTERACTIVE;

}  // namespace

bool passwordAcceptable(std::string_view password) {
  return password.size() >= kPasswordMinBytes && password.size() <= kPasswordMaxBytes;
}

std::optional<std::string> hashPassword(std::string_view password) {
  if (!startSodium() || password.size() > kPasswordMaxBytes)
    return std::nullopt;
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(hash, password.data(), password.size(), kHashOps, kHashMemory,
                            crypto_pwhash_ALG_ARGON2ID13) != 0)
    return std::nullopt;
  return std::string(hash);
}

bool verifyPassword(std::string_view hash, std::string_view password) {
  // libsodium reads the hash as a C string of at most STRBYTES - 1 bytes.
  if (!startSodium() || hash.size() >= crypto_pwhash_STRBYTES ||
      hash.find('\0') != std::string_view::npos || password.size() > kPasswordMaxBytes)
    return false;
  // A string_view need not end in a NUL, which libsodium's C string parameter requires, so the
  // copy supplies one.
  const std::string terminated(hash);
  return crypto_pwhash_str_verify(terminated.c_str(), password.data(), password.size()) == 0;
}

bool loginPasswordMatches(const std::string* storedHash, std::string_view password) {
  if (storedHash)
    return verifyPassword(*storedHash, password);
  // Built once, on the first login with an unknown name, then reused at this build's cost.
  static const std::string standIn = hashPassword("no account has this name").value_or("");
  // The result is dropped on purpose: only the time spent matters.
  verifyPassword(standIn, password);
  return false;
}

bool needsRehash(std::string_view hash) {
  if (!startSodium() || hash.size() >= crypto_pwhash_STRBYTES ||
      hash.find('\0') != std::string_view::npos ||
      hash.rfind(crypto_pwhash_argon2id_STRPREFIX, 0) != 0)
    return true;
  const std::string terminated(hash);
  // libsodium returns 1 for another cost and -1 for a malformed string; both count as due.
  return crypto_pwhash_str_needs_rehash(terminated.c_str(), kHashOps, kHashMemory) != 0;
}

}  // namespace netcheck::collector
