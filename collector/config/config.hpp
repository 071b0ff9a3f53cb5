#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/base/account_name.hpp"
#include "collector/base/limits.hpp"
#include "collector/base/listen.hpp"
#include "common/ip_address.hpp"

namespace netcheck::collector {

inline constexpr std::string_view kDefaultConfigPath = "/etc/netcheck-collector/collector.conf";
inline constexpr std::string_view kDefaultListen = "127.0.0.1:7420";
inline constexpr std::string_view kDefaultDatabase = "/var/lib/netcheck-collector/records.db";
// The probe zone's directory: its ACLs, acl/NAME.conf, are the exit lists
// unless others are configured.
inline constexpr std::string_view kDefaultAclDirectory = "/etc/bind/netcheck";

// Every setting; each comes from the command line, else the configuration
// file, else its default.
struct Config {
  ListenAddress listen;                    // `listen`, kDefaultListen
  std::string database{kDefaultDatabase};  // `database`: a file path or a postgresql:// URL
  std::vector<IPAddress> trustedProxies;   // `trusted_proxies`, 127.0.0.1 and ::1
  std::size_t maxConnections = kDefaultMaxConnections;  // `max_connections`
  // `exit_lists`: each line's exit list file, exitLists[i] for kLines[i]
  // (empty: that line has none); unset, the ACL files in
  // kDefaultAclDirectory, those missing leaving their lines without a list.
  std::optional<std::array<std::string, 4>> exitLists;

  Config();
};

enum class Command {
  serve,
  migrate,
  purge,
  exportRecords,
  userAdd,
  userPasswd,
  userRole,
  userDisable,
  userEnable,
  userRemove,
  userList,
  version,
  help
};
// csv and jsonl: the console's two export forms; raw: each upload as
// received.
enum class ExportFormat { csv, jsonl, raw };

struct Invocation {
  Command command = Command::help;
  Config config;
  std::string configPath;  // the file read, or empty when none was
  // purge --before DATE: the start of that day, UTC.
  std::chrono::system_clock::time_point purgeBefore;
  ExportFormat exportFormat = ExportFormat::csv;
  // user add|passwd|role|disable|enable|remove NAME: the account's name
  // (checked by accountNameProblem); user add and user role's --role ROLE
  // ("admin" or "viewer").
  std::string accountName;
  std::string accountRole;
};

struct ParsedInvocation {
  std::optional<Invocation> invocation;
  std::string error;  // one line naming the setting (and the file and line), on failure
};

// The command line (without the program's name) over the configuration
// file: --config FILE, or kDefaultConfigPath when it exists.
ParsedInvocation parseInvocation(const std::vector<std::string>& arguments);

struct ParsedConfig {
  std::optional<Config> config;
  std::string error;  // one line naming the file, the line and the setting, on failure
};

// The configuration file's text (`name` for the messages) over the
// defaults; unknown keys and bad values are refused.
ParsedConfig parseConfigText(std::string_view text, const std::string& name);

// The help text for --help.
std::string usageText();

}  // namespace netcheck::collector
