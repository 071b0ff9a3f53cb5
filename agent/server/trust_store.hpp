#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "agent/limits.hpp"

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
  std::string bundle;  // the bundle file's contents; empty for a directory
};

// A candidate's roots when it is usable: a bundle that is a regular file of
// at most kMaxTrustBundle bytes, read here (opened without blocking, so a
// FIFO fails at once), or a directory (symbolic links followed).
std::optional<TrustRoots> loadTrustStore(const TrustStore& candidate);

// The roots of the first usable location of `candidates`; none when no
// candidate is usable.
std::optional<TrustRoots> findTrustRoots(
    std::span<const TrustStore> candidates = trustStoreCandidates());

}  // namespace netcheck
