#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/base/limits.hpp"

namespace netcheck {

// Where a system keeps its trusted roots: one PEM bundle, or a directory of
// PEM files named by their subject hash.
struct TrustStore {
  enum class Kind { file, directory };

  Kind kind = Kind::file;
  std::string path;

  bool operator==(const TrustStore&) const = default;
};

// The standard trust-store locations of the common Linux distributions, in
// the order they are tried: every distribution's bundle file before any
// directory, so a system that has both uses its bundle.
std::span<const TrustStore> trustStoreCandidates();

// The first of `candidates` for which `exists` holds; none when no candidate
// does.
std::optional<TrustStore> pickTrustStore(std::span<const TrustStore> candidates,
                                         const std::function<bool(const TrustStore&)>& exists);

// Roots ready to hand to libcurl.
struct TrustRoots {
  TrustStore store;
  // The certificates read, one PEM block after another: of a bundle file,
  // or of a directory's files.
  std::string bundle;
};

// One PEM block of a text: its label ("CERTIFICATE"), its text from the
// BEGIN line to the end of the END line (with the line break after it, if
// any), and what follows.
struct PemBlock {
  std::string_view label;
  std::string_view text;
  std::string_view rest;
};

// The first whole PEM block of `pem`; none when no block is complete.
std::optional<PemBlock> nextPemBlock(std::string_view pem);

// Whether `block` is a certificate. Where the program links the TLS library
// libcurl uses (OpenSSL on a native Linux build, mbedTLS in the static
// Linux programs), that library's own parser decides, whatever the label;
// elsewhere the label does ("CERTIFICATE", "TRUSTED CERTIFICATE" or
// "X509 CERTIFICATE").
bool isCertificate(const PemBlock& block);

// Whether isCertificate() asks the TLS library.
bool rootsParsedByTLSLibrary();

// The certificates of a text, each block's text one after another, each
// ending with a line break, and how many there are. With mbedTLS, which
// loads a bundle's "CERTIFICATE" blocks alone, each certificate is written
// afresh under that label.
struct ParsedRoots {
  std::string pem;
  std::size_t certificates = 0;
};

// The blocks of `pem` that are certificates (isCertificate), up to `room`
// of them; when there are more, `certificates` is room + 1 and the text
// holds the first `room`.
ParsedRoots parseRoots(std::string_view pem, std::size_t room);

// Whether `name` is an entry of a hashed directory: eight hex digits, a
// dot and a decimal number ("9d66eef0.0"). Certificate revocation lists
// ("9d66eef0.r0"), the NAME.pem links and a bundle kept beside are not.
bool isHashedName(std::string_view name);

// The roots of a hashed directory, the certificates of its files one after
// another (parseRoots): of the first kMaxTrustDirectoryEntries entries,
// those with hashed names that open, without blocking, as regular files
// (symbolic links followed, a loop skipped) of at most
// kMaxTrustDirectoryFile bytes and hold a certificate, in name order, as
// long as they keep within kMaxTrustCertificates and kMaxTrustBundle in
// all. Entries that fail are skipped; nullopt when the directory cannot be
// opened.
std::optional<std::string> readHashedDirectory(const std::string& path);

// A candidate's roots when it is usable: the certificates (parseRoots) of
// a bundle that is a regular file of at most kMaxTrustBundle bytes, read
// here (opened without blocking, so a FIFO fails at once), or of a
// directory as readHashedDirectory reads it; at least one and at most
// kMaxTrustCertificates. Only the certificates are handed over, so one bad
// block costs itself alone.
std::optional<TrustRoots> loadTrustStore(const TrustStore& candidate);

// The roots of the first usable location of `candidates` that `handOver`
// takes (libcurl may refuse them); none when no candidate is usable.
std::optional<TrustRoots> findTrustRoots(
    std::span<const TrustStore> candidates = trustStoreCandidates(),
    const std::function<bool(const TrustRoots&)>& handOver = [](const TrustRoots&) {
      return true;
    });

}  // namespace netcheck
