#pragma once

// `netcheck --version`: what a built program is and what it runs with, for a
// help desk to ask about. Answering it touches no network.

#include <span>
#include <string>
#include <string_view>

namespace netcheck {

// What one program reports about itself: its own build settings and the
// versions of the libraries it runs with.
struct VersionFacts {
  std::string_view version;        // the project's version, e.g. 1.0.0
  std::string_view serverBaseURL;  // the collection server it reports to
  std::string_view probeDomain;    // the probe zone it resolves
  std::string_view platform;       // what it was built for, e.g. linux-x86_64
  std::string_view libcurl;        // the running libcurl's version
  std::string_view tls;            // libcurl's TLS library; empty when it has none
  std::string_view cares;          // the running c-ares's version
};

// Whether the command line (main's argv, the program's name first) asks for
// the version: exactly one argument, "--version". Any other command line is a
// normal run, its arguments ignored.
bool isVersionRequest(std::span<const char* const> argv);

// The text `--version` prints: one "label: value" line per fact after the
// first line "netcheck VERSION", each line ending in a line feed.
std::string renderVersion(const VersionFacts& facts);

// The facts of this program: the build's settings and the libraries' own
// answers (curl_version_info, ares_version), which need neither library
// initialised and open nothing.
VersionFacts thisProgramsVersion();

}  // namespace netcheck
