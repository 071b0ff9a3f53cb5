/*
 * Makes and checks the two kinds of token, both as base64url text that must decode to an exact
 * size and encode back to the same characters. The session token's text is hashed for the
 * database, while its decoded bytes are the key of the CSRF MAC. Each public function starts
 * libsodium first and gives nullopt or false when that fails.
 */
#include "collector/auth/tokens.hpp"

#include <sodium.h>

#include <array>
#include <vector>

#include "collector/auth/sodium_start.hpp"

namespace netcheck::collector {

namespace {

// A session token's decoded bytes are handed to crypto_auth as its key without any derivation, so
// the two sizes must agree.
static_assert(kSessionTokenBytes == crypto_auth_KEYBYTES);

// Every MAC of this file covers this first, so that it can never be
// mistaken for another use of the same token.
constexpr std::string_view kCsrfContext = "netcheck-console-csrf";

std::string base64url(const unsigned char* bytes, std::size_t size) {
  std::string text(sodium_base64_encoded_len(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size,
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  text.pop_back();  // the terminating NUL
  return text;
}

// The bytes of base64url `text` of exactly `size` bytes, in its one
// canonical form; nullopt for anything else.
std::optional<std::vector<unsigned char>> fromBase64url(std::string_view text, std::size_t size) {
  // The encoded length counts a terminating NUL, hence the - 1: 32 bytes must come as exactly 43
  // characters. Checking this first also bounds the work done on overlong input.
  if (text.size() != sodium_base64_encoded_len(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING) - 1)
    return std::nullopt;
  std::vector<unsigned char> bytes(size);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      length != size || end != text.data() + text.size())
    return std::nullopt;
  // libsodium takes non-zero unused bits of the last character; the one
  // form is the one it writes back.
  if (base64url(bytes.data(), bytes.size()) != text)
    return std::nullopt;
  return bytes;
}

std::string macInput(std::string_view purpose) {
  std::string message(kCsrfContext);
  // The NUL marks where the context ends, so that no longer context could run into a purpose and
  // give the same message.
  message += '\0';
  message += purpose;
  return message;
}

}  // namespace

std::optional<NewSessionToken> newSessionToken() {
  if (!startSodium())
    return std::nullopt;
  std::array<unsigned char, kSessionTokenBytes> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  NewSessionToken made;
  made.token = base64url(bytes.data(), bytes.size());
  sodium_memzero(bytes.data(), bytes.size());
  // Dereferenced unchecked: libsodium has started and the text was just encoded from
  // kSessionTokenBytes bytes, the two things sessionTokenHash asks for.
  made.tokenHash = *sessionTokenHash(made.token);
  return made;
}

std::optional<std::string> sessionTokenHash(std::string_view token) {
  if (!startSodium() || !fromBase64url(token, kSessionTokenBytes))
    return std::nullopt;
  std::array<unsigned char, crypto_generichash_BYTES> hash{};
  // The hash covers the text and not the decoded bytes. Since one canonical text exists for each
  // token, both name the same session.
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(token.data()),
                     token.size(), nullptr, 0);
  std::string hex(hash.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), hash.data(), hash.size());
  hex.pop_back();
  return hex;
}

std::optional<std::string> csrfToken(std::string_view cookieToken, std::string_view purpose) {
  if (!startSodium())
    return std::nullopt;
  std::optional<std::vector<unsigned char>> key = fromBase64url(cookieToken, kSessionTokenBytes);
  if (!key)
    return std::nullopt;
  const std::string message = macInput(purpose);
  std::array<unsigned char, crypto_auth_BYTES> tag{};
  crypto_auth(tag.data(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
              key->data());
  sodium_memzero(key->data(), key->size());
  return base64url(tag.data(), tag.size());
}

bool csrfTokenValid(std::string_view cookieToken, std::string_view purpose,
                    std::string_view token) {
  if (!startSodium())
    return false;
  // Decoding to the tag's full size comes first because crypto_auth_verify reads crypto_auth_BYTES
  // bytes, whatever the caller sent.
  const std::optional<std::vector<unsigned char>> tag = fromBase64url(token, crypto_auth_BYTES);
  std::optional<std::vector<unsigned char>> key = fromBase64url(cookieToken, kSessionTokenBytes);
  if (!tag || !key)
    return false;
  const std::string message = macInput(purpose);
  const bool valid =
      crypto_auth_verify(tag->data(), reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), key->data()) == 0;
  sodium_memzero(key->data(), key->size());
  return valid;
}

}  // namespace netcheck::collector
