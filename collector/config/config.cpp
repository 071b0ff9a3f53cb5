/*
 * Works out what the program is to do and with which settings, from the command line and a TOML
 * file. parseInvocation first collects the arguments, then settles the command and its own
 * options, and only then reads the file through parseConfigText and lays the command line's
 * settings over it. Both sources go through the same setters, so a value is checked alike wherever
 * it comes from. Errors come back as text, and the first one ends the parsing.
 */
#include "collector/config/config.hpp"

#include <toml++/toml.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/lines.hpp"
#include "common/text.hpp"

namespace netcheck::collector {

namespace {

// The most connections max_connections may allow: each holds a descriptor,
// and a record body of up to kMaxRecordBody while it is read.
constexpr std::size_t kMaxConnectionsCap = 65536;

// What the setters below hand back. The message leaves out the setting's name: parseConfigText
// puts the file, line and key before it, parseInvocation the option.
struct SettingError {
  std::string message;  // empty: fine
};

SettingError setListen(Config& config, std::string_view value) {
  const ParsedListen parsed = parseListenAddress(value);
  if (!parsed.listen)
    return {parsed.error};
  config.listen = *parsed.listen;
  return {};
}

// Checks the form only; nothing is opened here. A zero byte, which a TOML string can hold as an
// escape, would cut the text short wherever it is used as a C string.
SettingError setDatabase(Config& config, std::string_view value) {
  if (value.empty() || value.find('\0') != std::string_view::npos)
    return {"expected a file path or a postgresql:// URL"};
  config.database = std::string(value);
  return {};
}

// Appends to what is there, so the caller has to clear the list first when the new addresses are
// to replace the old ones.
SettingError addTrustedProxy(std::vector<IPAddress>& list, std::string_view value) {
  const auto address = parseIPAddress(value);
  if (!address)
    return {"expected an IPv4 or IPv6 address, got \"" + std::string(value) + "\""};
  list.push_back(*address);
  return {};
}

SettingError setMaxConnections(Config& config, std::int64_t value) {
  // The sign is tested before the cast, since -1 as an unsigned number would be huge. 1 and 65536
  // are accepted, 0 and 65537 refused.
  if (value < 1 || static_cast<std::uint64_t>(value) > kMaxConnectionsCap)
    return {"expected a number from 1 to " + std::to_string(kMaxConnectionsCap)};
  config.maxConnections = static_cast<std::size_t>(value);
  return {};
}

// Fills the one slot that belongs to the line and leaves the other three alone. A line given twice
// keeps the later file.
SettingError setExitList(std::array<std::string, 4>& lists, std::string_view name,
                         std::string_view file) {
  const auto line = lineNamed(name);
  if (!line)
    return {"expected a line (mobile, telecom, unicom, education), got \"" + std::string(name) +
            "\""};
  if (file.empty() || file.find('\0') != std::string_view::npos)
    return {"expected a file path for " + std::string(name)};
  lists[static_cast<std::size_t>(line.value())] = std::string(file);
  return {};
}

// The whole text must be the number: "12x" stops at the x and is refused, as are an empty text, "
// 12", "+12" and a number beyond 64 bits.
std::optional<std::int64_t> parseCount(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// The days purge --before takes.
constexpr int kFirstYear = 1970;
constexpr int kLastYear = 2200;

// YYYY-MM-DD, a real day from kFirstYear to kLastYear: its first moment, UTC.
std::optional<std::chrono::system_clock::time_point> parseDay(std::string_view text) {
  // This check comes first because the fixed offsets below rely on ten characters being there.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-')
    return std::nullopt;
  const auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + length, value);
    // A part has to be used up to its end: "1x" as a month reads as 1 but stops one character
    // early, so it is refused.
    if (ec != std::errc() || end != text.data() + at + length)
      return std::nullopt;
    return value;
  };
  const auto year = number(0, 4);
  const auto month = number(5, 2);
  const auto day = number(8, 2);
  if (!year || !month || !day)
    return std::nullopt;
  // Building the date checks nothing: 2023-02-30 gets this far, and date.ok() then turns it down.
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // The clock counts nanoseconds in 64 bits: it ends in 2262.
  if (!date.ok() || *year < kFirstYear || *year > kLastYear)
    return std::nullopt;
  return std::chrono::sys_days(date);
}

// The subcommands of user: their names, commands and whether they take an
// account's name and a --role.
struct UserCommand {
  std::string_view name;
  Command command;
  bool named;
  bool roled;
};
// A new subcommand needs its row here and its name in the message of parseUserCommand. One that
// takes a role must also be let through by the --role check in parseInvocation, which names its
// commands itself.
constexpr UserCommand kUserCommands[] = {
    {"add", Command::userAdd, true, true},        {"passwd", Command::userPasswd, true, false},
    {"role", Command::userRole, true, true},      {"disable", Command::userDisable, true, false},
    {"enable", Command::userEnable, true, false}, {"remove", Command::userRemove, true, false},
    {"list", Command::userList, false, false},
};

// `user SUBCOMMAND [NAME]` (the operands after "user") and its --role into
// `invocation`; the error, or empty.
std::string parseUserCommand(const std::vector<std::string>& operands,
                             const std::optional<std::string>& role, Invocation& invocation) {
  const UserCommand* found = nullptr;
  for (const UserCommand& user : kUserCommands) {
    // With no operands nothing matches, so a bare "user" ends in the same message as an unknown
    // subcommand.
    if (!operands.empty() && operands[0] == user.name)
      found = &user;
  }
  if (!found)
    return "user: expected add, passwd, role, disable, enable, remove or list (see --help)";
  const std::string prefix = "user " + operands[0] + ": ";
  // Only a subcommand without a name needs this check: parseInvocation keeps at most two operands,
  // so nothing can follow an account's name.
  if (!found->named && operands.size() > 1)
    return "unexpected argument \"" + operands[1] + "\" (see --help)";
  if (found->named) {
    if (operands.size() < 2)
      return prefix + "the account's name is required";
    if (const std::string problem = accountNameProblem(operands[1]); !problem.empty())
      return prefix + problem;
    invocation.accountName = operands[1];
  }
  // A --role given to a subcommand that takes none is passed over here; parseInvocation refuses it
  // once the command is known.
  if (found->roled) {
    if (!role)
      return prefix + "--role admin|viewer is required";
    if (*role != "admin" && *role != "viewer")
      return "--role: expected admin or viewer, got \"" + *role + "\"";
    invocation.accountRole = *role;
  }
  invocation.command = found->command;
  return "";
}

// Gives the file and line as "collector.conf:12".
std::string where(const std::string& name, const toml::source_region& source) {
  return name + ":" + std::to_string(source.begin.line);
}

}  // namespace

Config::Config() {
  // value() throws if the built-in default does not parse, so a change to kDefaultListen has to
  // stay within what parseListenAddress accepts.
  listen = parseListenAddress(kDefaultListen).listen.value();
  trustedProxies = {parseIPAddress("127.0.0.1").value(), parseIPAddress("::1").value()};
}

// Starts from the defaults of Config, so a key the file leaves out keeps its default. Each value's
// TOML type is checked before its content: the as_ calls give null for another type. On an error
// the partly filled config is dropped and only the message is returned.
ParsedConfig parseConfigText(std::string_view text, const std::string& name) {
  toml::table table;
  try {
    table = toml::parse(text, name);
  } catch (const toml::parse_error& error) {
    return {std::nullopt,
            where(name, error.source()) + ": not TOML: " + std::string(error.description())};
  }
  Config config;
  for (const auto& [key, node] : table) {
    // Each message about a key starts with this, for example "collector.conf:3: listen: ".
    const std::string at = where(name, node.source()) + ": " + std::string(key.str()) + ": ";
    SettingError error;
    if (key == "listen" || key == "database") {
      const auto* value = node.as_string();
      if (!value)
        return {std::nullopt, at + "expected a string"};
      error = key == "listen" ? setListen(config, value->get()) : setDatabase(config, value->get());
    } else if (key == "trusted_proxies") {
      const auto* list = node.as_array();
      if (!list)
        return {std::nullopt, at + "expected a list of addresses"};
      // Drops the two loopback defaults, so the file's list replaces them. An empty list leaves no
      // trusted proxy at all.
      config.trustedProxies.clear();
      for (const auto& item : *list) {
        const auto* value = item.as_string();
        if (!value)
          return {std::nullopt, at + "expected a list of addresses (strings)"};
        error = addTrustedProxy(config.trustedProxies, value->get());
        // Leaves only the inner loop; the check after the chain of keys returns the error. Without
        // the break, the next good address would overwrite it.
        if (!error.message.empty())
          break;
      }
    } else if (key == "max_connections") {
      const auto* value = node.as_integer();
      if (!value)
        return {std::nullopt, at + "expected a whole number"};
      error = setMaxConnections(config, value->get());
    } else if (key == "exit_lists") {
      const auto* lists = node.as_table();
      if (!lists)
        return {std::nullopt, at + "expected a table of line = \"FILE\""};
      // Set even when the table is empty. exitListFiles then uses these four slots and not the
      // default ACL files, so a line not named in the table has no list.
      config.exitLists.emplace();
      for (const auto& [line, file] : *lists) {
        const auto* value = file.as_string();
        error =
            value ? setExitList(*config.exitLists, line.str(), value->get())
                  : SettingError{"expected a file path (a string) for " + std::string(line.str())};
        if (!error.message.empty())
          break;
      }
    } else {
      // Refused, not skipped, so that a misspelt key cannot quietly leave a default in force.
      return {std::nullopt, at + "unknown setting"};
    }
    if (!error.message.empty())
      return {std::nullopt, at + error.message};
  }
  return {config, {}};
}

// Options and the command may come in either order, so the first loop only collects them. Whether
// an option suits the command is checked after it, and the settings wait in `settings` until the
// file has been read.
ParsedInvocation parseInvocation(const std::vector<std::string>& arguments) {
  struct Given {
    std::string option;
    std::string value;
  };
  std::optional<std::string> configPath;
  std::optional<std::string> command;
  std::vector<std::string> operands;  // after the command
  std::optional<std::string> role;
  std::vector<Given> settings;
  std::optional<std::string> before;
  std::optional<std::string> format;
  bool version = false;
  bool help = false;

  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string option = arguments[i];
    if (option == "--version") {
      version = true;
      continue;
    }
    if (option == "--help" || option == "-h") {
      help = true;
      continue;
    }
    // Only two dashes mark an option here. A word such as "-v" counts as a command or operand and
    // is refused further on as an unknown command, or by the checks on operands.
    if (option.rfind("--", 0) != 0) {
      // The first bare word is the command. Only user takes more, a subcommand and a name; a third
      // word after it, or any word after another command, is an error.
      if (!command)
        command = option;
      else if (*command == "user" && operands.size() < 2)
        operands.push_back(option);
      else
        return {std::nullopt, "unexpected argument \"" + option + "\" (see --help)"};
      continue;
    }
    std::optional<std::string> value;
    // Splits at the first equals sign only: "--exit-list=mobile=/a" gives the option --exit-list
    // and the value "mobile=/a".
    if (const auto equals = option.find('='); equals != std::string::npos) {
      value = option.substr(equals + 1);
      option.resize(equals);
    }
    // Tested before a value is looked for, so an unknown option at the end is reported as unknown
    // and not as lacking its value.
    if (option != "--config" && option != "--listen" && option != "--database" &&
        option != "--trusted-proxy" && option != "--max-connections" && option != "--before" &&
        option != "--format" && option != "--role" && option != "--exit-list")
      return {std::nullopt, "unknown option " + option + " (see --help)"};
    if (!value) {
      if (i + 1 == arguments.size())
        return {std::nullopt, option + ": needs a value"};
      // Takes the next argument whatever it looks like, even one starting with "--", and moves `i`
      // past it so that it is not read again as an option or a command.
      value = arguments[++i];
    }
    // For these four the last one given counts. The rest are kept in order, since repeated
    // --trusted-proxy and --exit-list options add up.
    if (option == "--config")
      configPath = *value;
    else if (option == "--before")
      before = *value;
    else if (option == "--format")
      format = *value;
    else if (option == "--role")
      role = *value;
    else
      settings.push_back({option, *value});
  }

  Invocation invocation;
  // Help and then version are answered before the command and the file are looked at, so both work
  // without a command or with a broken configuration. An unknown option has already been refused
  // by the loop.
  if (help) {
    invocation.command = Command::help;
    return {invocation, {}};
  }
  if (version) {
    invocation.command = Command::version;
    return {invocation, {}};
  }
  if (!command)
    return {std::nullopt, "no command given (serve, migrate, purge, export, user; see --help)"};
  if (*command == "serve")
    invocation.command = Command::serve;
  else if (*command == "migrate")
    invocation.command = Command::migrate;
  else if (*command == "purge")
    invocation.command = Command::purge;
  else if (*command == "export")
    invocation.command = Command::exportRecords;
  else if (*command == "user") {
    if (std::string error = parseUserCommand(operands, role, invocation); !error.empty())
      return {std::nullopt, error};
  } else
    return {std::nullopt, "unknown command \"" + *command + "\" (see --help)"};

  // These three checks need the command settled first. They refuse a stray option outright, so
  // that "export --before 2024-01-01" does not write every upload as if the date had counted.
  if (before && invocation.command != Command::purge)
    return {std::nullopt, "--before: only purge takes it"};
  if (format && invocation.command != Command::exportRecords)
    return {std::nullopt, "--format: only export takes it"};
  if (role && invocation.command != Command::userAdd && invocation.command != Command::userRole)
    return {std::nullopt, "--role: only user add and user role take it"};
  if (invocation.command == Command::purge) {
    if (!before)
      return {std::nullopt, "purge: --before YYYY-MM-DD is required"};
    const auto day = parseDay(*before);
    if (!day)
      return {std::nullopt, "--before: expected a date YYYY-MM-DD from " +
                                std::to_string(kFirstYear) + " to " + std::to_string(kLastYear) +
                                ", got \"" + *before + "\""};
    invocation.purgeBefore = *day;
  }
  if (format) {
    if (*format == "csv")
      invocation.exportFormat = ExportFormat::csv;
    else if (*format == "jsonl")
      invocation.exportFormat = ExportFormat::jsonl;
    else if (*format == "raw")
      invocation.exportFormat = ExportFormat::raw;
    else
      return {std::nullopt, "--format: expected csv, jsonl or raw, got \"" + *format + "\""};
  }

  // The file first, then the command line over it.
  const std::string path = configPath.value_or(std::string(kDefaultConfigPath));
  // Takes the error of the file system calls below, whose other forms throw. A failure then counts
  // as "not there" or "not a regular file".
  std::error_code ignored;
  // The default file may be missing, and the built-in defaults then hold. A file named with
  // --config must be readable, even if its path is the default one.
  if (configPath || std::filesystem::exists(path, ignored)) {
    std::ifstream file(path, std::ios::binary);
    std::string text;
    if (file)
      text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // The last test is for a path such as a directory, which some platforms let a stream open: it
    // would otherwise read as an empty text and pass for a file without settings.
    if (!file || file.bad() || !std::filesystem::is_regular_file(path, ignored))
      return {std::nullopt, "--config: cannot read " + path};
    ParsedConfig parsed = parseConfigText(text, path);
    if (!parsed.config)
      return {std::nullopt, parsed.error};
    // Replaces the whole config, so it has to come before the loop over `settings`, which would
    // otherwise lose its changes.
    invocation.config = std::move(*parsed.config);
    invocation.configPath = path;
  }
  bool proxiesGiven = false;
  bool listsGiven = false;
  for (const Given& given : settings) {
    SettingError error;
    if (given.option == "--listen") {
      error = setListen(invocation.config, given.value);
    } else if (given.option == "--database") {
      error = setDatabase(invocation.config, given.value);
    } else if (given.option == "--trusted-proxy") {
      // The first --trusted-proxy drops the list of the file or the defaults, and later ones add
      // to it: two options leave exactly those two addresses.
      if (!proxiesGiven)
        invocation.config.trustedProxies.clear();
      proxiesGiven = true;
      error = addTrustedProxy(invocation.config.trustedProxies, given.value);
    } else if (given.option == "--exit-list") {
      // Starts again from four empty slots at the first --exit-list only, so with "mobile=/a" and
      // "telecom=/b" both stay, and the file's entries for the other lines are gone.
      if (!listsGiven)
        invocation.config.exitLists.emplace();
      listsGiven = true;
      // The first equals sign ends the line's name, so a path may hold more of them: "mobile=/a=b"
      // names the file "/a=b".
      const auto equals = given.value.find('=');
      error = equals == std::string::npos
                  ? SettingError{"expected LINE=FILE, got \"" + given.value + "\""}
                  : setExitList(*invocation.config.exitLists,
                                std::string_view(given.value).substr(0, equals),
                                std::string_view(given.value).substr(equals + 1));
    } else {
      // Only --max-connections is left for this branch, since the first loop lets no other option
      // into `settings`. One added there needs a branch of its own above.
      const auto count = parseCount(given.value);
      error = count ? setMaxConnections(invocation.config, *count)
                    : SettingError{"expected a whole number, got \"" + given.value + "\""};
    }
    if (!error.message.empty())
      return {std::nullopt, given.option + ": " + error.message};
  }
  return {invocation, {}};
}

// Plain text, tied to nothing in the code: a change to the options, to kUserCommands or to the
// default paths, address and limits has to be made here by hand as well.
std::string usageText() {
  return R"(usage: netcheck-collector [--config FILE] COMMAND [options]

The collection server of netcheck: takes the runs' uploads over plain
HTTP/1.1 behind a TLS-terminating proxy and keeps them in a database.

commands:
  serve                       answer the uploads and the web console (/admin/)
  migrate                     create the database's schema or bring it up to date
  purge --before YYYY-MM-DD   delete the uploads received before that day (UTC)
  export [--format FORMAT]    write every upload to standard output, oldest first
  user add NAME --role ROLE   add an account of the web console (admin or viewer)
  user passwd NAME            set an account's password, ending its sessions
  user role NAME --role ROLE  give an account another role
  user disable NAME           refuse an account's logins, ending its sessions
  user enable NAME            take a disabled account's logins again
  user remove NAME            delete an account and its sessions
  user list                   the accounts: name, role, state, last login

export writes the console's exports: csv (the default; with a byte order
mark, for spreadsheets) or jsonl, each record with its DNS line and its exit
line by the exit lists serve reads; or raw, each upload with its body byte
for byte as received, the lists not read.

user add and user passwd read the password twice from the terminal, without
echo, or as one line of standard input when that is no terminal. user list
writes a header line, then one line per account by name, the columns
separated by tabs.

serve labels each upload with the line its caller's address is in; SIGHUP
reads the exit lists again (a bad one keeps the lists before).

settings (each also in the configuration file; the command line wins):
  --config FILE           default /etc/netcheck-collector/collector.conf
  --listen ADDRESS        listen: 127.0.0.1:7420, [::1]:7420 or unix:/PATH
                          (default 127.0.0.1:7420)
  --database LOCATION     database: a SQLite file path or a postgresql:// URL
                          (default /var/lib/netcheck-collector/records.db)
  --trusted-proxy ADDR    trusted_proxies: a proxy whose X-Real-IP names the
                          caller; repeatable, replaces the file's list
                          (default 127.0.0.1 and ::1)
  --max-connections N     max_connections: connections served at once
                          (default 1024)
  --exit-list LINE=FILE   exit_lists: the exit address ranges of LINE (mobile,
                          telecom, unicom or education), a BIND ACL or one
                          range a line; repeatable, replaces the file's lists
                          (default /etc/bind/netcheck/acl/LINE.conf, a
                          missing one leaving its line without a list)

  --version               print the version
  --help                  print this help
)";
}

}  // namespace netcheck::collector
