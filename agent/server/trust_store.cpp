#include "agent/server/trust_store.hpp"

#include <sys/stat.h>

#include <array>
#include <utility>

#include "agent/system/regular_file.hpp"

namespace netcheck {
namespace {

using Kind = TrustStore::Kind;

const std::array kCandidates = {
    // Debian, Ubuntu, deepin, UOS, Ubuntu Kylin, Alpine, Arch, Gentoo.
    TrustStore{Kind::file, "/etc/ssl/certs/ca-certificates.crt"},
    // Fedora, RHEL and CentOS 7 on, openEuler, Kylin (RPM-based).
    TrustStore{Kind::file, "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
    // Fedora, RHEL and CentOS before 7, and a link to the above on later ones.
    TrustStore{Kind::file, "/etc/pki/tls/certs/ca-bundle.crt"},
    // openSUSE, SUSE Linux Enterprise.
    TrustStore{Kind::file, "/etc/ssl/ca-bundle.pem"},
    // Alpine, Arch, and the LibreSSL-based systems.
    TrustStore{Kind::file, "/etc/ssl/cert.pem"},
    // Arch's generated bundle, where the links above are missing.
    TrustStore{Kind::file, "/etc/ca-certificates/extracted/tls-ca-bundle.pem"},
    // Hashed directories: openSUSE, and any system whose bundle is missing.
    TrustStore{Kind::directory, "/etc/ssl/certs"},
    TrustStore{Kind::directory, "/etc/pki/tls/certs"},
};

bool isDirectory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::span<const TrustStore> trustStoreCandidates() {
  return kCandidates;
}

std::optional<TrustStore> pickTrustStore(std::span<const TrustStore> candidates,
                                         const std::function<bool(const TrustStore&)>& exists) {
  for (const TrustStore& candidate : candidates) {
    if (exists(candidate)) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::optional<TrustRoots> loadTrustStore(const TrustStore& candidate) {
  if (candidate.kind == Kind::directory) {
    if (!isDirectory(candidate.path)) {
      return std::nullopt;
    }
    return TrustRoots{.store = candidate, .bundle = {}};
  }
  std::optional<std::string> bundle = readRegularFile(candidate.path.c_str(), kMaxTrustBundle + 1);
  if (!bundle || bundle->size() > kMaxTrustBundle) {
    return std::nullopt;
  }
  return TrustRoots{.store = candidate, .bundle = std::move(*bundle)};
}

std::optional<TrustRoots> findTrustRoots(std::span<const TrustStore> candidates) {
  std::optional<TrustRoots> roots;
  (void)pickTrustStore(candidates, [&roots](const TrustStore& candidate) {
    roots = loadTrustStore(candidate);
    return roots.has_value();
  });
  return roots;
}

}  // namespace netcheck
