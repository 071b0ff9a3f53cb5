#include "agent/server/trust_store.hpp"

#include <sys/stat.h>

#include <array>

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

// stat(2), following symbolic links: true when `path` is of the `kind`.
bool pathIsA(const std::string& path, Kind kind) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    return false;
  }
  return kind == Kind::file ? S_ISREG(info.st_mode) : S_ISDIR(info.st_mode);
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

std::optional<TrustStore> findTrustStore() {
  return pickTrustStore(trustStoreCandidates(), [](const TrustStore& candidate) {
    return pathIsA(candidate.path, candidate.kind);
  });
}

}  // namespace netcheck
