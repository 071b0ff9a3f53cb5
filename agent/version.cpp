#include "agent/version.hpp"

#include <ares.h>
#include <curl/curl.h>

#include "agent/build_config.hpp"

namespace netcheck {

namespace {

// The operating system and architecture this file was compiled for; each
// slice of the universal macOS program answers for itself.
constexpr std::string_view kPlatform =
#if defined(__APPLE__)
#if defined(__aarch64__)
    "macos-arm64"
#elif defined(__x86_64__)
    "macos-x86_64"
#else
    "macos"
#endif
#elif defined(__linux__)
#if defined(__aarch64__)
    "linux-aarch64"
#elif defined(__x86_64__)
    "linux-x86_64"
#elif defined(__loongarch64)
    "linux-loongarch64"
#else
    "linux"
#endif
#else
    "unknown"
#endif
    ;

std::string_view orEmpty(const char* text) {
  return text == nullptr ? std::string_view{} : text;
}

}  // namespace

bool isVersionRequest(std::span<const char* const> argv) {
  return argv.size() == 2 && argv[1] != nullptr && std::string_view{argv[1]} == "--version";
}

std::string renderVersion(const VersionFacts& facts) {
  std::string text;
  const auto line = [&text](std::string_view label, std::string_view value) {
    text.append(label).append(": ").append(value).push_back('\n');
  };
  text.append("netcheck ").append(facts.version).push_back('\n');
  line("server", facts.serverBaseURL);
  line("probe domain", facts.probeDomain);
  line("platform", facts.platform);
  line("libcurl", facts.libcurl);
  line("TLS", facts.tls.empty() ? std::string_view{"none"} : facts.tls);
  line("c-ares", facts.cares);
  return text;
}

VersionFacts thisProgramsVersion() {
  // curl_version_info only reads what the library was built with (and, for
  // a library with several TLS back ends, names them all until one is
  // chosen); curl_global_init is left to a run that makes a request.
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  return VersionFacts{
      .version = kVersion,
      .serverBaseURL = kServerBaseURL,
      .probeDomain = kProbeDomain,
      .platform = kPlatform,
      .libcurl = curl == nullptr ? std::string_view{} : orEmpty(curl->version),
      .tls = curl == nullptr ? std::string_view{} : orEmpty(curl->ssl_version),
      .cares = orEmpty(ares_version(nullptr)),
  };
}

}  // namespace netcheck
