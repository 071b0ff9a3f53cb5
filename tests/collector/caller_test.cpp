/*
 * Pins who counts as the caller of a request: the connecting peer, or the address in its real-IP
 * header when the peer is a trusted proxy. One parameterised test feeds each row's peer, header
 * values and proxy list to callerAddress and expects either a canonical address or a refusal with
 * an error.
 */
#include "collector/base/caller.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/test_support.hpp"

namespace netcheck::collector {
namespace {

std::optional<IPAddress> address(std::string_view text) {
  return parseIPAddress(text);
}

TrustedProxies proxies(std::vector<std::string_view> texts) {
  std::vector<IPAddress> addresses;
  for (const auto text : texts)
    addresses.push_back(parseIPAddress(text).value());
  // value() above throws on a literal that does not parse, so a typo in a proxy list fails the
  // test.
  return TrustedProxies(std::move(addresses));
}

struct CallerCase {
  const char* name;
  std::optional<std::string_view> peer;  // nullopt: a Unix socket
  std::vector<std::string_view> realIP;
  std::vector<std::string_view> trusted;
  std::string_view caller;  // empty: refused
};

class CallerAddressTest : public testing::TestWithParam<CallerCase> {};

TEST_P(CallerAddressTest, FollowsTheProxyRules) {
  const CallerCase& c = GetParam();
  // A peer text that does not parse also gives nullopt and would count as a Unix socket, so the
  // peers in the table must be valid addresses.
  const auto peer = c.peer ? address(*c.peer) : std::nullopt;
  const CallerAddress result = callerAddress(peer, c.realIP, proxies(c.trusted));
  EXPECT_EQ(result.address, c.caller);
  // An error is present exactly when there is no address.
  EXPECT_EQ(result.error.empty(), !c.caller.empty()) << result.error;
}

// From a trusted peer, a header that is a list, has a port or comes twice is refused instead of
// falling back to the peer. A Unix socket has no address to fall back to, so there the header is
// required.
const CallerCase kCallerCases[] = {
    {"PeerWithoutHeader", "198.51.100.9", {}, {"127.0.0.1"}, "198.51.100.9"},
    {"UntrustedPeersHeaderIgnored", "198.51.100.9", {"203.0.113.7"}, {"127.0.0.1"}, "198.51.100.9"},
    {"UntrustedPeersBadHeaderIgnored",
     "198.51.100.9",
     {"junk", "x"},
     {"127.0.0.1"},
     "198.51.100.9"},
    {"TrustedProxyNamesCaller", "127.0.0.1", {"203.0.113.7"}, {"127.0.0.1", "::1"}, "203.0.113.7"},
    {"TrustedIPv6ProxyNamesIPv6Caller",
     "::1",
     {"2001:DB8::0:1"},
     {"127.0.0.1", "::1"},
     "2001:db8::1"},
    {"TrustedProxyWithoutHeaderIsCaller", "127.0.0.1", {}, {"127.0.0.1"}, "127.0.0.1"},
    {"MappedPeerShownAsIPv4", "::ffff:198.51.100.9", {}, {"127.0.0.1"}, "198.51.100.9"},
    {"MappedPeerMatchesIPv4Proxy",
     "::ffff:127.0.0.1",
     {"203.0.113.7"},
     {"127.0.0.1"},
     "203.0.113.7"},
    {"MappedHeaderShownAsIPv4", "127.0.0.1", {"::ffff:203.0.113.7"}, {"127.0.0.1"}, "203.0.113.7"},
    {"TrustedProxyBadHeader", "127.0.0.1", {"203.0.113.7, 10.0.0.1"}, {"127.0.0.1"}, ""},
    {"TrustedProxyHeaderWithPort", "127.0.0.1", {"203.0.113.7:80"}, {"127.0.0.1"}, ""},
    {"TrustedProxyTwoHeaders", "127.0.0.1", {"203.0.113.7", "203.0.113.8"}, {"127.0.0.1"}, ""},
    {"UnixSocketProxyNamesCaller", std::nullopt, {"203.0.113.7"}, {}, "203.0.113.7"},
    {"UnixSocketWithoutHeader", std::nullopt, {}, {"127.0.0.1"}, ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, CallerAddressTest, testing::ValuesIn(kCallerCases),
                         test::CaseName());

}  // namespace
}  // namespace netcheck::collector
