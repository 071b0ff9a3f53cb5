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
  // The PEM roots read: a bundle file's contents, or a directory's files
  // one after another.
  std::string bundle;
};

// The PEM certificates in `pem`: the "BEGIN CERTIFICATE", "BEGIN TRUSTED
// CERTIFICATE" and "BEGIN X509 CERTIFICATE" lines (OpenSSL loads all three).
std::size_t countCertificates(std::string_view pem);

// The PEM blocks in `pem`, whatever their labels: the most certificates
// any TLS library can load from it, and what the certificate cap counts.
std::size_t countPemBlocks(std::string_view pem);

// Whether `name` is an entry of a hashed directory: eight hex digits, a
// dot and a decimal number ("9d66eef0.0"). Certificate revocation lists
// ("9d66eef0.r0"), the NAME.pem links and a bundle kept beside are not.
bool isHashedName(std::string_view name);

// Whether roots read from a store may be handed over: at least one
// certificate, at most kMaxTrustCertificates PEM blocks of any label and
// kMaxTrustBundle bytes.
bool usableRoots(std::string_view pem);

// The roots of a hashed directory, its files one after another: of the
// first kMaxTrustDirectoryEntries entries, those with hashed names that
// open, without blocking, as regular files (symbolic links followed, a loop
// skipped) of at most kMaxTrustDirectoryFile bytes and hold a certificate,
// in name order, as long as they keep within kMaxTrustCertificates (PEM
// blocks of any label) and kMaxTrustBundle in all. Entries that fail are skipped; nullopt when the
// directory cannot be opened.
std::optional<std::string> readHashedDirectory(const std::string& path);

// A candidate's roots when it is usable (usableRoots): a bundle that is a
// regular file of at most kMaxTrustBundle bytes, read here (opened without
// blocking, so a FIFO fails at once), or a directory as readHashedDirectory
// reads it.
std::optional<TrustRoots> loadTrustStore(const TrustStore& candidate);

// The roots of the first usable location of `candidates` that `handOver`
// takes (libcurl may refuse them); none when no candidate is usable.
std::optional<TrustRoots> findTrustRoots(
    std::span<const TrustStore> candidates = trustStoreCandidates(),
    const std::function<bool(const TrustRoots&)>& handOver = [](const TrustRoots&) {
      return true;
    });

}  // namespace netcheck
