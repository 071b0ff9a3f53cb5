#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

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

// The first standard location present on this machine: a file that is a
// regular file, a directory that is a directory (symbolic links followed).
std::optional<TrustStore> findTrustStore();

}  // namespace netcheck
