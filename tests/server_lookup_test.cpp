#include "agent/server/server_lookup.hpp"

#include <gtest/gtest.h>

#include <chrono>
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

TEST(UrlHost, IsTheHostAndPortLibcurlConnectsTo) {
  const struct {
    const char* url;
    std::optional<NamedHost> host;
  } cases[] = {
      {"https://collect.example.org/api/ip", NamedHost{"collect.example.org", "443"}},
      {"https://collect.example.org:8443/api/ip", NamedHost{"collect.example.org", "8443"}},
      {"https://user:secret@collect.example.org/", NamedHost{"collect.example.org", "443"}},
      {"https://10.0.0.1:4443/", NamedHost{"10.0.0.1", "4443"}},
      {"https://[2001:db8::1]/api/ip", NamedHost{"[2001:db8::1]", "443"}},
      {"https://[2001:db8::1]:8443/", NamedHost{"[2001:db8::1]", "8443"}},
      {"http://collect.example.org/", NamedHost{"collect.example.org", "80"}},
      {"https://collect.example.org:99999/", std::nullopt},
      {"https://[2001:db8::1/", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(urlHost(c.url), c.host) << c.url;
  }
}

TEST(ResolveEntry, IsWhatCurloptResolveReads) {
  const IPAddress v4 = IPAddress::v4({192, 0, 2, 1});
  const IPAddress v6 = *parseIPAddress("2001:db8::1");
  const IPAddress mapped = *parseIPAddress("::ffff:192.0.2.7");
  const struct {
    const char* name;
    std::string host;
    std::vector<IPAddress> addresses;
    std::string entry;
  } cases[] = {
      {"IPv4", "collect.example.org", {v4}, "collect.example.org:443:192.0.2.1"},
      {"IPv6 in brackets", "collect.example.org", {v6}, "collect.example.org:443:[2001:db8::1]"},
      {"IPv4-mapped as IPv4", "collect.example.org", {mapped}, "collect.example.org:443:192.0.2.7"},
      {"in the resolver's order",
       "collect.example.org",
       {v6, v4, mapped},
       "collect.example.org:443:[2001:db8::1],192.0.2.1,192.0.2.7"},
      {"none", "collect.example.org", {}, "collect.example.org:443:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveEntry(c.host, "443", c.addresses), c.entry) << c.name;
  }
}

TEST(ExchangeLimits, LookupIsBoundedByTheTighterLimit) {
  using std::chrono::milliseconds;
  const struct {
    milliseconds timeout;
    milliseconds connectTimeout;
    milliseconds lookup;
  } cases[] = {
      {milliseconds(30000), milliseconds(10000), milliseconds(10000)},  // connect tighter
      {milliseconds(5000), milliseconds(10000), milliseconds(5000)},    // whole tighter
      {milliseconds(5000), milliseconds(5000), milliseconds(5000)},
      {milliseconds(5000), milliseconds(0), milliseconds(5000)},    // no connect limit
      {milliseconds(0), milliseconds(10000), milliseconds(10000)},  // no whole limit
      {milliseconds(0), milliseconds(0), milliseconds(0)},          // no limit at all
  };
  for (const auto& c : cases) {
    const ExchangeLimits limits{.timeout = c.timeout, .connectTimeout = c.connectTimeout};
    EXPECT_EQ(limits.lookupLimit(), c.lookup)
        << c.timeout.count() << " ms whole, " << c.connectTimeout.count() << " ms connect";
  }
}

TEST(ExchangeLimits, SpentTimeComesOffWithoutEndingTheLimit) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  const struct {
    milliseconds limit;
    std::chrono::steady_clock::duration spent;
    milliseconds left;
  } cases[] = {
      {milliseconds(5000), milliseconds(0), milliseconds(5000)},
      {milliseconds(5000), milliseconds(1200), milliseconds(3800)},
      {milliseconds(5000), microseconds(1999), milliseconds(4999)},  // whole milliseconds
      {milliseconds(5000), milliseconds(4999), milliseconds(1)},
      // Zero would mean no limit at all: what is used up leaves 1 ms.
      {milliseconds(5000), milliseconds(5000), milliseconds(1)},
      {milliseconds(5000), milliseconds(9000), milliseconds(1)},
      // No limit stays none.
      {milliseconds(0), milliseconds(9000), milliseconds(0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remaining(c.limit, c.spent), c.left)
        << c.limit.count() << " ms less "
        << std::chrono::duration_cast<microseconds>(c.spent).count() << " us";
  }
  ExchangeLimits limits{.timeout = milliseconds(30000), .connectTimeout = milliseconds(0)};
  limits.spend(milliseconds(400));
  EXPECT_EQ(limits.timeout, milliseconds(29600));
  EXPECT_EQ(limits.connectTimeout, milliseconds(0));
}

}  // namespace
}  // namespace netcheck
