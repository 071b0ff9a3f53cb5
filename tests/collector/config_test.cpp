/*
 * Pins how the collector's settings are read from a TOML file and from the command line, and the
 * wording of the refusals. parseConfigText turns text into a configuration or a one-line error
 * with file name and line number. parseInvocation reads the file named by --config, lays the
 * options over it and adds the command with its arguments. The refusals are tables of input and
 * full message, each run by a parameterised test.
 */
#include "collector/config/config.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace netcheck::collector {
namespace {

TEST(ParseConfigText, ReadsEverySetting) {
  // The paths here are plain text to the parser; the test creates none of them.
  const ParsedConfig parsed = parseConfigText(R"(# a comment
listen = "unix:/run/netcheck-collector/http.sock"
database = "postgresql://collector@/records"
trusted_proxies = ["10.0.0.5", "fd00::5"]
max_connections = 64
exit_lists = { telecom = "/srv/telecom.txt", education = "/srv/edu.conf" }
)",
                                              "collector.conf");
  ASSERT_TRUE(parsed.config) << parsed.error;
  EXPECT_EQ(formatListenAddress(parsed.config->listen), "unix:/run/netcheck-collector/http.sock");
  EXPECT_EQ(parsed.config->database, "postgresql://collector@/records");
  // ASSERT, not EXPECT, because the next line indexes the list and would read past its end if it
  // were shorter.
  ASSERT_EQ(parsed.config->trustedProxies.size(), 2u);
  EXPECT_EQ(formatIPAddress(parsed.config->trustedProxies[1]), "fd00::5");
  EXPECT_EQ(parsed.config->maxConnections, 64u);
  // Indexed as kLines; a line not named has no list.
  const std::array<std::string, 4> lists = {"", "/srv/telecom.txt", "", "/srv/edu.conf"};
  EXPECT_EQ(parsed.config->exitLists, lists);
}

// The defaults are spelled out, so a change to one in the code must be matched here. The listen
// address and both proxies are loopback, so a collector without settings is reached from its own
// machine only.
TEST(ParseConfigText, EmptyFileGivesTheDefaults) {
  const ParsedConfig parsed = parseConfigText("", "collector.conf");
  ASSERT_TRUE(parsed.config) << parsed.error;
  EXPECT_EQ(formatListenAddress(parsed.config->listen), "127.0.0.1:7420");
  EXPECT_EQ(parsed.config->database, "/var/lib/netcheck-collector/records.db");
  ASSERT_EQ(parsed.config->trustedProxies.size(), 2u);
  EXPECT_EQ(formatIPAddress(parsed.config->trustedProxies[0]), "127.0.0.1");
  EXPECT_EQ(formatIPAddress(parsed.config->trustedProxies[1]), "::1");
  EXPECT_EQ(parsed.config->maxConnections, 1024u);
  // Without the setting there is no array at all, as opposed to four empty paths.
  EXPECT_FALSE(parsed.config->exitLists);
}

struct BadFile {
  const char* name;
  const char* text;
  const char* message;  // the whole one-line message
};

class ParseConfigTextRefuses : public testing::TestWithParam<BadFile> {};

TEST_P(ParseConfigTextRefuses, NamingFileLineAndSetting) {
  // The expected messages start with this same c.conf, which shows that the name in them comes
  // from the caller.
  const ParsedConfig parsed = parseConfigText(GetParam().text, "c.conf");
  EXPECT_FALSE(parsed.config);
  EXPECT_EQ(parsed.error, GetParam().message);
}

const BadFile kBadFiles[] = {
    {"UnknownKey", "\nlisten = \"127.0.0.1:1\"\nport = 80\n", "c.conf:3: port: unknown setting"},
    {"ListenName", "listen = \"localhost:7420\"",
     "c.conf:1: listen: expected an IPv4 address or a bracketed IPv6 address before the port"},
    {"ListenIPv6Unbracketed", "listen = \"::1:7420\"",
     "c.conf:1: listen: expected an IPv4 address or a bracketed IPv6 address before the port"},
    {"ListenPort", "listen = \"127.0.0.1:65536\"",
     "c.conf:1: listen: the port must be a number from 0 to 65535"},
    {"ListenRelativeSocket", "listen = \"unix:http.sock\"",
     "c.conf:1: listen: a Unix socket needs an absolute path of at most 107 bytes"},
    {"ListenNotString", "listen = 7420", "c.conf:1: listen: expected a string"},
    {"DatabaseEmpty", "database = \"\"",
     "c.conf:1: database: expected a file path or a postgresql:// URL"},
    {"ProxyNotAddress", "trusted_proxies = [\"127.0.0.1\", \"10.0.0.0/8\"]",
     "c.conf:1: trusted_proxies: expected an IPv4 or IPv6 address, got \"10.0.0.0/8\""},
    {"ProxiesNotList", "trusted_proxies = \"127.0.0.1\"",
     "c.conf:1: trusted_proxies: expected a list of addresses"},
    {"MaxConnectionsZero", "max_connections = 0",
     "c.conf:1: max_connections: expected a number from 1 to 65536"},
    {"ExitListsNotTable", "exit_lists = [\"/a\"]",
     "c.conf:1: exit_lists: expected a table of line = \"FILE\""},
    {"ExitListUnknownLine", "[exit_lists]\nmobile = \"/a\"\ncernet = \"/b\"",
     "c.conf:1: exit_lists: expected a line (mobile, telecom, unicom, education), got \"cernet\""},
    {"ExitListNotPath", "exit_lists = { unicom = 3 }",
     "c.conf:1: exit_lists: expected a file path (a string) for unicom"},
    {"ExitListEmptyPath", "exit_lists = { unicom = \"\" }",
     "c.conf:1: exit_lists: expected a file path for unicom"},
    {"MaxConnectionsText", "max_connections = \"10\"",
     "c.conf:1: max_connections: expected a whole number"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ParseConfigTextRefuses, testing::ValuesIn(kBadFiles),
                         test::CaseName());

TEST(ParseConfigText, NotTOMLNamesFileAndLine) {
  const ParsedConfig parsed = parseConfigText("listen = \"127.0.0.1:1\"\nlisten = [", "c.conf");
  EXPECT_FALSE(parsed.config);
  // Just the prefix is compared; the description of the syntax error after it is left open.
  EXPECT_EQ(parsed.error.rfind("c.conf:2: not TOML: ", 0), 0u) << parsed.error;
  // The error must stay on one line, like the other refusals.
  EXPECT_EQ(parsed.error.find('\n'), std::string::npos);
}

TEST(ParseInvocation, CommandLineWinsOverTheFile) {
  test::TempDir dir;
  // The file sets database and max_connections, which the command line below leaves alone, next to
  // settings that it overrides.
  ASSERT_TRUE(test::writeFile(dir / "c.conf",
                              "listen = \"127.0.0.1:1\"\n"
                              "database = \"/srv/a.db\"\n"
                              "trusted_proxies = [\"10.0.0.1\", \"10.0.0.2\"]\n"
                              "max_connections = 5\n"
                              "[exit_lists]\nmobile = \"/a\"\ntelecom = \"/b\"\n"));
  // Mixes both spellings of an option, with a space and with an equals sign, and puts options
  // before and after the command. Repeated options add up to a list. An exit list splits at its
  // first equals sign: unicom=/c=d names the line unicom and the file /c=d.
  const auto parsed =
      parseInvocation({"--config", (dir / "c.conf").string(), "serve", "--listen=[::1]:8080",
                       "--trusted-proxy", "10.0.0.9", "--trusted-proxy", "::1", "--exit-list",
                       "unicom=/c=d", "--exit-list=telecom=/e"});
  ASSERT_TRUE(parsed.invocation) << parsed.error;
  const Config& config = parsed.invocation->config;
  EXPECT_EQ(parsed.invocation->command, Command::serve);
  EXPECT_EQ(formatListenAddress(config.listen), "[::1]:8080");
  EXPECT_EQ(config.database, "/srv/a.db");
  // Two, not four: proxies from the command line replace the file's list as a whole.
  ASSERT_EQ(config.trustedProxies.size(), 2u);
  EXPECT_EQ(formatIPAddress(config.trustedProxies[0]), "10.0.0.9");
  EXPECT_EQ(formatIPAddress(config.trustedProxies[1]), "::1");
  // Not given on the command line, so the file's value stays.
  EXPECT_EQ(config.maxConnections, 5u);
  // The command line's lists replace the file's: mobile's is gone.
  const std::array<std::string, 4> lists = {"", "/e", "/c=d", ""};
  EXPECT_EQ(config.exitLists, lists);
}

TEST(ParseInvocation, CommandsAndTheirOptions) {
  test::TempDir dir;
  // An empty file, named by --config, keeps the results independent of any configuration installed
  // on the machine.
  ASSERT_TRUE(test::writeFile(dir / "c.conf", ""));
  const std::string config = (dir / "c.conf").string();
  const auto purge = parseInvocation({"--config", config, "purge", "--before", "2024-02-29"});
  ASSERT_TRUE(purge.invocation) << purge.error;
  // A leap day that exists in 2024 checks that the date goes through a real calendar; 2023-02-29
  // is refused in the table below.
  EXPECT_EQ(purge.invocation->purgeBefore, std::chrono::sys_days(std::chrono::year(2024) / 2 / 29));
  const auto exported = parseInvocation({"--config", config, "export", "--format", "jsonl"});
  ASSERT_TRUE(exported.invocation) << exported.error;
  EXPECT_EQ(exported.invocation->exportFormat, ExportFormat::jsonl);
  // The option stands between user and add, so the two words of a command need not be next to each
  // other.
  const auto user = parseInvocation({"--config", config, "user", "--role=viewer", "add", "张老师"});
  ASSERT_TRUE(user.invocation) << user.error;
  EXPECT_EQ(user.invocation->command, Command::userAdd);
  EXPECT_EQ(user.invocation->accountName, "张老师");
  EXPECT_EQ(user.invocation->accountRole, "viewer");
  // Neither --version nor --help needs a --config, and --help wins over a command given before it.
  EXPECT_EQ(parseInvocation({"--version"}).invocation->command, Command::version);
  EXPECT_EQ(parseInvocation({"serve", "--help"}).invocation->command, Command::help);
}

struct BadCommandLine {
  const char* name;
  std::vector<std::string> arguments;  // after --config with an empty file
  const char* message;
};

class ParseInvocationRefuses : public testing::TestWithParam<BadCommandLine> {};

TEST_P(ParseInvocationRefuses, NamingTheSetting) {
  test::TempDir dir;
  ASSERT_TRUE(test::writeFile(dir / "c.conf", ""));
  std::vector<std::string> arguments = {"--config", (dir / "c.conf").string()};
  // Appended after --config, so that each row holds just the part under test.
  arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  const auto parsed = parseInvocation(arguments);
  EXPECT_FALSE(parsed.invocation);
  EXPECT_EQ(parsed.error, GetParam().message);
}

// Messages here start with the option or the command where one is at fault, as there is no file
// line to name. Numbers and dates must match in full: 12x is not read as 12, and 2024-1-01 lacks a
// digit. A name is 1 to 64 bytes, so 65 letters are one too many, as 22 Chinese characters of 3
// bytes each would be. An option that belongs to another command is refused, not ignored. A
// missing subcommand and an unknown one get the same message.
const BadCommandLine kBadCommandLines[] = {
    {"NoCommand", {}, "no command given (serve, migrate, purge, export, user; see --help)"},
    {"UnknownCommand", {"start"}, "unknown command \"start\" (see --help)"},
    {"UnknownOption", {"serve", "--port", "1"}, "unknown option --port (see --help)"},
    {"MissingValue", {"serve", "--listen"}, "--listen: needs a value"},
    {"BadListen",
     {"serve", "--listen", "127.0.0.1"},
     "--listen: expected ADDRESS:PORT, [IPV6]:PORT or unix:/PATH"},
    {"BadProxy",
     {"serve", "--trusted-proxy", "proxy.example"},
     "--trusted-proxy: expected an IPv4 or IPv6 address, got \"proxy.example\""},
    {"BadMaxConnections",
     {"serve", "--max-connections", "12x"},
     "--max-connections: expected a whole number, got \"12x\""},
    {"MaxConnectionsOverCap",
     {"serve", "--max-connections", "100000"},
     "--max-connections: expected a number from 1 to 65536"},
    {"PurgeWithoutDate", {"purge"}, "purge: --before YYYY-MM-DD is required"},
    {"PurgeNoSuchDay",
     {"purge", "--before", "2023-02-29"},
     "--before: expected a date YYYY-MM-DD from 1970 to 2200, got \"2023-02-29\""},
    {"PurgePastTheClock",
     {"purge", "--before", "2999-01-01"},
     "--before: expected a date YYYY-MM-DD from 1970 to 2200, got \"2999-01-01\""},
    {"PurgeLooseDate",
     {"purge", "--before", "2024-1-01"},
     "--before: expected a date YYYY-MM-DD from 1970 to 2200, got \"2024-1-01\""},
    {"BadFormat",
     {"export", "--format", "xml"},
     "--format: expected csv, jsonl or raw, got \"xml\""},
    {"BeforeOnServe", {"serve", "--before", "2024-01-01"}, "--before: only purge takes it"},
    {"UserUnknownSubcommand",
     {"user", "del", "x"},
     "user: expected add, passwd, role, disable, enable, remove or list (see --help)"},
    {"UserAlone",
     {"user"},
     "user: expected add, passwd, role, disable, enable, remove or list (see --help)"},
    {"UserPasswdWithoutName", {"user", "passwd"}, "user passwd: the account's name is required"},
    {"UserRemoveBadName",
     {"user", "remove", "a\tb"},
     "user remove: an account's name may hold no spaces or control characters"},
    {"UserRoleWithoutRole",
     {"user", "role", "alice"},
     "user role: --role admin|viewer is required"},
    {"UserRoleBadRole",
     {"user", "role", "alice", "--role", "owner"},
     "--role: expected admin or viewer, got \"owner\""},
    {"RoleOnUserPasswd",
     {"user", "passwd", "alice", "--role", "admin"},
     "--role: only user add and user role take it"},
    {"UserListWithName", {"user", "list", "alice"}, "unexpected argument \"alice\" (see --help)"},
    {"UserAddWithoutName",
     {"user", "add", "--role", "admin"},
     "user add: the account's name is required"},
    {"UserAddWithoutRole", {"user", "add", "alice"}, "user add: --role admin|viewer is required"},
    {"UserAddBadRole",
     {"user", "add", "alice", "--role", "root"},
     "--role: expected admin or viewer, got \"root\""},
    {"UserAddNameWithSpace",
     {"user", "add", "al ice", "--role", "viewer"},
     "user add: an account's name may hold no spaces or control characters"},
    {"UserAddNameTooLong",
     {"user", "add", std::string(65, 'a'), "--role", "viewer"},
     "user add: an account's name is 1 to 64 bytes"},
    {"UserAddNameNotUTF8",
     {"user", "add", "\xff", "--role", "viewer"},
     "user add: an account's name must be UTF-8"},
    {"UserAddTwoNames",
     {"user", "add", "a", "b", "--role", "viewer"},
     "unexpected argument \"b\" (see --help)"},
    {"RoleOnServe", {"serve", "--role", "admin"}, "--role: only user add and user role take it"},
    {"ExitListWithoutLine",
     {"serve", "--exit-list", "/etc/lists/mobile.txt"},
     "--exit-list: expected LINE=FILE, got \"/etc/lists/mobile.txt\""},
    {"ExitListUnknownLine",
     {"serve", "--exit-list", "cmcc=/a"},
     "--exit-list: expected a line (mobile, telecom, unicom, education), got \"cmcc\""},
};

INSTANTIATE_TEST_SUITE_P(Cases, ParseInvocationRefuses, testing::ValuesIn(kBadCommandLines),
                         test::CaseName());

TEST(ParseInvocation, AMissingConfigFileIsAnErrorOnlyWhenNamed) {
  test::TempDir dir;
  // A file asked for by name must be readable: the parse stops with the path in its message, and
  // no defaults are used in its place.
  const auto parsed = parseInvocation({"--config", (dir / "none.conf").string(), "serve"});
  EXPECT_FALSE(parsed.invocation);
  EXPECT_EQ(parsed.error, "--config: cannot read " + (dir / "none.conf").string());
}

}  // namespace
}  // namespace netcheck::collector
