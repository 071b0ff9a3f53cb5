#include "agent/server/trust_store.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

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

struct CloseDir {
  void operator()(DIR* dir) const { (void)closedir(dir); }
};

// The hashed names among the first kMaxTrustDirectoryEntries entries of
// `path`, in name order; nullopt when it does not open as a directory.
std::optional<std::vector<std::string>> hashedNames(const std::string& path) {
  const std::unique_ptr<DIR, CloseDir> dir(opendir(path.c_str()));
  if (!dir) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (std::size_t seen = 0; seen < kMaxTrustDirectoryEntries; ++seen) {
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      break;
    }
    if (isHashedName(entry->d_name)) {
      names.emplace_back(entry->d_name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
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

std::size_t countCertificates(std::string_view pem) {
  std::size_t count = 0;
  for (const std::string_view begin : {std::string_view("-----BEGIN CERTIFICATE-----"),
                                       std::string_view("-----BEGIN TRUSTED CERTIFICATE-----"),
                                       std::string_view("-----BEGIN X509 CERTIFICATE-----")}) {
    for (std::size_t at = pem.find(begin); at != std::string_view::npos;
         at = pem.find(begin, at + begin.size())) {
      ++count;
    }
  }
  return count;
}

std::size_t countPemBlocks(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  std::size_t count = 0;
  for (std::size_t at = pem.find(kBegin); at != std::string_view::npos;
       at = pem.find(kBegin, at + kBegin.size())) {
    ++count;
  }
  return count;
}

bool isHashedName(std::string_view name) {
  const std::size_t dot = 8;
  if (name.size() < dot + 2 || name[dot] != '.') {
    return false;
  }
  const std::string_view hash = name.substr(0, dot);
  const std::string_view number = name.substr(dot + 1);
  return std::all_of(hash.begin(), hash.end(), isHexDigit) &&
         std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool usableRoots(std::string_view pem) {
  return pem.size() <= kMaxTrustBundle && countCertificates(pem) > 0 &&
         countPemBlocks(pem) <= kMaxTrustCertificates;
}

std::optional<std::string> readHashedDirectory(const std::string& path) {
  const std::optional<std::vector<std::string>> names = hashedNames(path);
  if (!names) {
    return std::nullopt;
  }
  std::string roots;
  std::size_t certificates = 0;
  for (const std::string& name : *names) {
    const std::string file = path + "/" + name;
    std::optional<std::string> pem = readRegularFile(file.c_str(), kMaxTrustDirectoryFile + 1);
    if (!pem || pem->size() > kMaxTrustDirectoryFile) {
      continue;
    }
    if (countCertificates(*pem) == 0) {
      continue;
    }
    const std::size_t found = countPemBlocks(*pem);
    if (certificates + found > kMaxTrustCertificates ||
        roots.size() + pem->size() + 1 > kMaxTrustBundle) {
      break;
    }
    certificates += found;
    roots += *pem;
    roots += '\n';
  }
  return roots;
}

std::optional<TrustRoots> loadTrustStore(const TrustStore& candidate) {
  std::optional<std::string> roots;
  if (candidate.kind == Kind::directory) {
    if (isDirectory(candidate.path)) {
      roots = readHashedDirectory(candidate.path);
    }
  } else {
    roots = readRegularFile(candidate.path.c_str(), kMaxTrustBundle + 1);
  }
  if (!roots || !usableRoots(*roots)) {
    return std::nullopt;
  }
  return TrustRoots{.store = candidate, .bundle = std::move(*roots)};
}

std::optional<TrustRoots> findTrustRoots(std::span<const TrustStore> candidates,
                                         const std::function<bool(const TrustRoots&)>& handOver) {
  std::optional<TrustRoots> roots;
  (void)pickTrustStore(candidates, [&roots, &handOver](const TrustStore& candidate) {
    roots = loadTrustStore(candidate);
    if (roots && !handOver(*roots)) {
      roots.reset();
    }
    return roots.has_value();
  });
  return roots;
}

}  // namespace netcheck
