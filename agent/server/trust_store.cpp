#include "agent/server/trust_store.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "agent/system/regular_file.hpp"

#if NETCHECK_ROOTS_PARSER_OPENSSL
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#elif NETCHECK_ROOTS_PARSER_MBEDTLS
#include <mbedtls/pem.h>
#include <mbedtls/x509_crt.h>
#endif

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

// `text` ending with a line break.
[[maybe_unused]] std::string withLineEnd(std::string_view text) {
  std::string line(text);
  if (!line.ends_with('\n')) {
    line += '\n';
  }
  return line;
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

bool rootsParsedByTLSLibrary() {
#if NETCHECK_ROOTS_PARSER_OPENSSL || NETCHECK_ROOTS_PARSER_MBEDTLS
  return true;
#else
  return false;
#endif
}

std::optional<PemBlock> nextPemBlock(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  for (std::size_t at = pem.find(kBegin); at != std::string_view::npos;
       at = pem.find(kBegin, at + kBegin.size())) {
    const std::size_t labelAt = at + kBegin.size();
    const std::size_t labelEnd = pem.find(kDashes, labelAt);
    if (labelEnd == std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view label = pem.substr(labelAt, labelEnd - labelAt);
    if (label.find('\n') != std::string_view::npos) {
      continue;  // not a BEGIN line
    }
    std::string endLine = "-----END ";
    endLine += label;
    endLine += kDashes;
    const std::size_t endAt = pem.find(endLine, labelEnd);
    if (endAt == std::string_view::npos) {
      return std::nullopt;
    }
    std::size_t blockEnd = endAt + endLine.size();
    if (pem.substr(blockEnd).starts_with("\r\n")) {
      blockEnd += 2;
    } else if (pem.substr(blockEnd).starts_with('\n')) {
      blockEnd += 1;
    }
    return PemBlock{
        .label = label, .text = pem.substr(at, blockEnd - at), .rest = pem.substr(blockEnd)};
  }
  return std::nullopt;
}

#if NETCHECK_ROOTS_PARSER_MBEDTLS
namespace {

struct PemContext : mbedtls_pem_context {
  PemContext() { mbedtls_pem_init(this); }
  ~PemContext() { mbedtls_pem_free(this); }
  PemContext(const PemContext&) = delete;
  PemContext& operator=(const PemContext&) = delete;
};

struct Certificate : mbedtls_x509_crt {
  Certificate() { mbedtls_x509_crt_init(this); }
  ~Certificate() { mbedtls_x509_crt_free(this); }
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;
};

// The certificate `der` as a "CERTIFICATE" block, the one label mbedTLS
// reads in a bundle.
std::optional<std::string> certificateBlock(const unsigned char* der, std::size_t size) {
  constexpr const char* kHeader = "-----BEGIN CERTIFICATE-----\n";
  constexpr const char* kFooter = "-----END CERTIFICATE-----\n";
  std::size_t needed = 0;
  (void)mbedtls_pem_write_buffer(kHeader, kFooter, der, size, nullptr, 0, &needed);
  std::string text(needed, '\0');
  std::size_t written = 0;
  if (needed == 0 || mbedtls_pem_write_buffer(kHeader, kFooter, der, size,
                                              reinterpret_cast<unsigned char*>(text.data()),
                                              text.size(), &written) != 0) {
    return std::nullopt;
  }
  text.resize(written > 0 ? written - 1 : 0);  // without its terminating NUL
  return text;
}

}  // namespace
#endif

namespace {

// The text of `block` as it is handed over when it is a certificate: the
// one function of this file that depends on the TLS library libcurl uses.
#if NETCHECK_ROOTS_PARSER_OPENSSL
std::optional<std::string> certificateText(const PemBlock& block) {
  // OpenSSL's own reading of a root, as it reads a bundle: whatever the
  // label, only what it takes as a certificate is one.
  if (block.text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::nullopt;
  }
  BIO* in = BIO_new_mem_buf(block.text.data(), static_cast<int>(block.text.size()));
  X509* certificate =
      in != nullptr ? PEM_read_bio_X509_AUX(in, nullptr, nullptr, nullptr) : nullptr;
  const bool parsed = certificate != nullptr;
  X509_free(certificate);
  BIO_free(in);
  ERR_clear_error();  // a refused block leaves nothing for libcurl to find
  return parsed ? std::optional(withLineEnd(block.text)) : std::nullopt;
}
#elif NETCHECK_ROOTS_PARSER_MBEDTLS
std::optional<std::string> certificateText(const PemBlock& block) {
  // mbedTLS's own reading of a root: the block decoded by its PEM reader
  // under the block's own label, and the DER parsed as a certificate. As
  // mbedTLS reads a bundle's "CERTIFICATE" blocks alone, what parses is
  // handed over under that label, without what may follow the certificate
  // (the trust settings of a "TRUSTED CERTIFICATE").
  const std::string label(block.label);
  const std::string header = "-----BEGIN " + label + "-----";
  const std::string footer = "-----END " + label + "-----";
  const std::string text(block.text);  // the reader wants a terminated text
  PemContext pem;
  std::size_t used = 0;
  if (mbedtls_pem_read_buffer(&pem, header.c_str(), footer.c_str(),
                              reinterpret_cast<const unsigned char*>(text.c_str()), nullptr, 0,
                              &used) != 0) {
    return std::nullopt;
  }
  std::size_t size = 0;
  const unsigned char* der = mbedtls_pem_get_buffer(&pem, &size);
  Certificate certificate;
  if (mbedtls_x509_crt_parse_der(&certificate, der, size) != 0) {
    return std::nullopt;
  }
  return certificateBlock(certificate.raw.p, certificate.raw.len);
}
#else
std::optional<std::string> certificateText(const PemBlock& block) {
  // The labels of a certificate that a TLS library may load.
  if (block.label == "CERTIFICATE" || block.label == "TRUSTED CERTIFICATE" ||
      block.label == "X509 CERTIFICATE") {
    return withLineEnd(block.text);
  }
  return std::nullopt;
}
#endif

}  // namespace

bool isCertificate(const PemBlock& block) {
  return certificateText(block).has_value();
}

ParsedRoots parseRoots(std::string_view pem, std::size_t room) {
  ParsedRoots roots;
  for (std::optional<PemBlock> block = nextPemBlock(pem); block;
       block = nextPemBlock(block->rest)) {
    std::optional<std::string> text = certificateText(*block);
    if (!text) {
      continue;
    }
    if (++roots.certificates > room) {
      break;  // over: the caller gives the whole text up
    }
    roots.pem += *text;
  }
  return roots;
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
    const ParsedRoots found = parseRoots(*pem, kMaxTrustCertificates - certificates);
    if (found.certificates == 0) {
      continue;
    }
    if (certificates + found.certificates > kMaxTrustCertificates ||
        roots.size() + found.pem.size() > kMaxTrustBundle) {
      break;
    }
    certificates += found.certificates;
    roots += found.pem;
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
    if (roots && roots->size() > kMaxTrustBundle) {
      return std::nullopt;
    }
  }
  if (!roots) {
    return std::nullopt;
  }
  ParsedRoots parsed = parseRoots(*roots, kMaxTrustCertificates);
  if (parsed.certificates == 0 || parsed.certificates > kMaxTrustCertificates) {
    return std::nullopt;
  }
  return TrustRoots{.store = candidate, .bundle = std::move(parsed.pem)};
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
