#include "agent/server/server_lookup.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace netcheck {
namespace {

constexpr unsigned kApple7641 = 0x074001;  // macOS 11
constexpr unsigned kApple7791 = 0x074f01;  // macOS 12
constexpr unsigned kCurl7860 = 0x075600;   // networks in NO_PROXY from here

struct NoProxyCase {
  const char* host;
  const char* noProxy;
  bool covered;  // by every libcurl version
};

TEST(NoProxyCovers, MatchesNamesAsLibcurlDoes) {
  for (const NoProxyCase& c : {
           NoProxyCase{"collect.example.org", "*", true},
           NoProxyCase{"10.0.0.1", "*", true},
           // Only "*" alone stands for every host.
           NoProxyCase{"collect.example.org", "*,other.org", false},
           NoProxyCase{"collect.example.org", "collect.example.org", true},
           NoProxyCase{"collect.example.org", "COLLECT.Example.ORG", true},
           NoProxyCase{"collect.example.org", "example.org", true},
           NoProxyCase{"collect.example.org", ".example.org", true},
           NoProxyCase{"collect.example.org", "org", true},
           NoProxyCase{"collect.example.org", "notexample.org", false},
           NoProxyCase{"collect.example.org", "ample.org", false},
           NoProxyCase{"example.org", "collect.example.org", false},
           NoProxyCase{"collect.example.org", "other.org,example.org", true},
           NoProxyCase{"collect.example.org", "other.org, example.org", true},
           NoProxyCase{"collect.example.org", " , ,example.org,, ", true},
           NoProxyCase{"collect.example.org", "other.org", false},
           NoProxyCase{"collect.example.org", "", false},
           NoProxyCase{"collect.example.org", ",", false},
           // A port makes an entry that never matches a host.
           NoProxyCase{"collect.example.org", "collect.example.org:443", false},
           NoProxyCase{"collect.example.org", "example.org:443", false},
           NoProxyCase{"10.0.0.1", "10.0.0.1", true},
           NoProxyCase{"[2001:db8::1]", "2001:db8::1", true},
           NoProxyCase{"10.0.0.1", "10.0.0.2", false},
       }) {
    for (const unsigned version : {kApple7641, kApple7791, kCurl7860, 0x080e01U}) {
      EXPECT_EQ(noProxyCovers(c.host, c.noProxy, version), c.covered)
          << c.host << " in \"" << c.noProxy << "\" for libcurl " << std::hex << version;
    }
  }
}

// Where libcurl changed its matching in 7.86.0.
TEST(NoProxyCovers, FollowsTheVersionForAddressesAndTrailingDots) {
  const struct {
    const char* host;
    const char* noProxy;
    bool before;  // 7.85 and older: addresses are text, dots are kept
    bool from;    // 7.86.0 on
  } cases[] = {
      {"10.1.2.3", "10.0.0.0/8", false, true},
      {"10.1.2.3", "10.1.2.0/24", false, true},
      {"10.1.3.3", "10.1.2.0/24", false, false},
      {"10.1.2.3", "10.1.2.3/33", false, false},
      {"[2001:db8::1]", "2001:db8::/32", false, true},
      {"[2001:db9::1]", "2001:db8::/32", false, false},
      // Text matching takes the tail of an address for a domain.
      {"10.1.2.3", "2.3", true, false},
      {"collect.example.org.", "example.org", false, true},
      {"collect.example.org", "example.org.", false, true},
      {"collect.example.org", "example.org\tother.org", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(noProxyCovers(c.host, c.noProxy, 0x075500), c.before) << c.host << " " << c.noProxy;
    EXPECT_EQ(noProxyCovers(c.host, c.noProxy, kCurl7860), c.from) << c.host << " " << c.noProxy;
  }
}

using Lookup = Proxy::ServerLookup;

struct EnvironmentCase {
  const char* name;
  std::map<std::string, std::string> environment;
  std::optional<Proxy> proxy;
};

TEST(ProxyFromEnvironment, ReadsTheVariablesAsLibcurlDoes) {
  const Proxy byName{.host = "proxy.example.org", .port = "3128", .serverLookup = Lookup::byProxy};
  for (const EnvironmentCase& c : {
           EnvironmentCase{"none", {}, std::nullopt},
           EnvironmentCase{
               "https_proxy", {{"https_proxy", "http://proxy.example.org:3128"}}, byName},
           EnvironmentCase{"HTTPS_PROXY", {{"HTTPS_PROXY", "proxy.example.org:3128"}}, byName},
           EnvironmentCase{"ALL_PROXY", {{"ALL_PROXY", "http://proxy.example.org:3128/"}}, byName},
           EnvironmentCase{"http_proxy only: not for https",
                           {{"http_proxy", "http://proxy.example.org:3128"},
                            {"HTTP_PROXY", "http://proxy.example.org:3128"}},
                           std::nullopt},
           EnvironmentCase{"the lower-case name first",
                           {{"https_proxy", "http://proxy.example.org:3128"},
                            {"HTTPS_PROXY", "http://other.example.org:1"}},
                           byName},
           EnvironmentCase{"https before all",
                           {{"ALL_PROXY", "http://other.example.org:1"},
                            {"HTTPS_PROXY", "http://proxy.example.org:3128"}},
                           byName},
           EnvironmentCase{"set but empty: no proxy, the next not read",
                           {{"https_proxy", ""}, {"ALL_PROXY", "http://other.example.org:1"}},
                           std::nullopt},
           EnvironmentCase{
               "NO_PROXY covers the server",
               {{"HTTPS_PROXY", "http://proxy.example.org:3128"}, {"NO_PROXY", "example.org"}},
               std::nullopt},
           EnvironmentCase{"no_proxy *",
                           {{"https_proxy", "http://proxy.example.org:3128"}, {"no_proxy", "*"}},
                           std::nullopt},
           EnvironmentCase{"no_proxy set hides NO_PROXY",
                           {{"HTTPS_PROXY", "http://proxy.example.org:3128"},
                            {"no_proxy", "other.org"},
                            {"NO_PROXY", "*"}},
                           byName},
           EnvironmentCase{"user and password",
                           {{"HTTPS_PROXY", "http://user:p@ss@proxy.example.org:3128"}},
                           byName},
           EnvironmentCase{"https proxy, default port",
                           {{"HTTPS_PROXY", "https://proxy.example.org"}},
                           Proxy{"proxy.example.org", "443", Lookup::byProxy}},
           EnvironmentCase{"http proxy, default port",
                           {{"HTTPS_PROXY", "proxy.example.org"}},
                           Proxy{"proxy.example.org", "1080", Lookup::byProxy}},
           EnvironmentCase{"socks5 looks the server up locally",
                           {{"ALL_PROXY", "socks5://10.0.0.9:1080"}},
                           Proxy{"10.0.0.9", "1080", Lookup::byLibcurl}},
           EnvironmentCase{"socks4",
                           {{"ALL_PROXY", "SOCKS4://proxy.example.org"}},
                           Proxy{"proxy.example.org", "1080", Lookup::byLibcurl}},
           EnvironmentCase{"socks5h leaves it to the proxy",
                           {{"ALL_PROXY", "socks5h://proxy.example.org:3128"}},
                           byName},
           EnvironmentCase{"socks4a", {{"ALL_PROXY", "socks4a://proxy.example.org:3128"}}, byName},
           EnvironmentCase{"IPv6 address",
                           {{"HTTPS_PROXY", "http://[2001:db8::9]:3128"}},
                           Proxy{"2001:db8::9", "3128", Lookup::byProxy}},
           EnvironmentCase{"unknown scheme: libcurl refuses it",
                           {{"HTTPS_PROXY", "ftp://proxy.example.org:3128"}},
                           std::nullopt},
           EnvironmentCase{"no host", {{"HTTPS_PROXY", "http://:3128"}}, std::nullopt},
       }) {
    const auto read = [&c](const char* name) -> const char* {
      const auto found = c.environment.find(name);
      return found == c.environment.end() ? nullptr : found->second.c_str();
    };
    EXPECT_EQ(proxyFromEnvironment("collect.example.org", kApple7791, read), c.proxy) << c.name;
  }
}

TEST(NamesToLookUp, AreTheNamesLibcurlLooksUp) {
  const NamedHost server{"collect.example.org", "443"};
  const NamedHost serverAddress{"10.0.0.1", "443"};
  const Proxy proxyName{"proxy.example.org", "3128", Lookup::byProxy};
  const Proxy proxyAddress{"10.0.0.9", "3128", Lookup::byProxy};
  const Proxy socksName{"proxy.example.org", "1080", Lookup::byLibcurl};
  const NamedHost proxyHost{"proxy.example.org", "3128"};
  const NamedHost socksHost{"proxy.example.org", "1080"};
  const struct {
    const char* name;
    NamedHost server;
    std::optional<Proxy> proxy;
    std::vector<NamedHost> names;
  } cases[] = {
      {"straight to a name", server, std::nullopt, {server}},
      {"straight to an address", serverAddress, std::nullopt, {}},
      {"straight to an IPv6 address", {"[2001:db8::1]", "443"}, std::nullopt, {}},
      {"proxy by name", server, proxyName, {proxyHost}},
      {"proxy by address", server, proxyAddress, {}},
      {"socks by name", server, socksName, {socksHost, server}},
      {"socks to an address", serverAddress, socksName, {socksHost}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(namesToLookUp(c.server, c.proxy), c.names) << c.name;
  }
}

}  // namespace
}  // namespace netcheck
