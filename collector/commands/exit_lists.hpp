#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "collector/config/config.hpp"
#include "common/record_lines.hpp"

namespace netcheck::collector {

// The exit lists as read, with the generation that names them.
struct LoadedExitLists {
  std::shared_ptr<const ExitLines> lines;
  std::string generation;        // their texts' hash, in hex
  std::vector<std::string> log;  // the lines to log: warnings, missing default files
  std::string error;             // one line; `lines` is unset
};

// Each line's exit list file, [i] for kLines[i] (empty: that line has
// none): the configured ones, or else the probe zone's ACL files.
std::array<std::string, 4> exitListFiles(const Config& config);

// Reads the configured exit lists, or the probe zone's ACLs when none are
// configured (of those, the missing ones are no error: a collector without
// the zone on its machine labels every exit unknown), each file once. The
// generation hashes each line's text, so that collectors with the same
// lists agree on it. libsodium must have started.
LoadedExitLists loadExitLists(const Config& config);

}  // namespace netcheck::collector
