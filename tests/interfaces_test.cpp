#include "agent/inventory/interfaces.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "agent/base/limits.hpp"
#include "agent/run.hpp"

namespace netcheck {
namespace {

enum class State { up, down };
enum class Kind { normal, loopback };

// An interface listing entry; an empty address text stands for an entry that
// carries no IP address (a link-layer address).
SystemInterface iface(std::string name, std::vector<std::string> addresses, State state = State::up,
                      Kind kind = Kind::normal) {
  SystemInterface i{.name = std::move(name),
                    .up = state == State::up,
                    .loopback = kind == Kind::loopback,
                    .addresses = {}};
  for (const auto& text : addresses) {
    if (text.empty()) {
      i.addresses.emplace_back(std::nullopt);
      continue;
    }
    const auto address = parseIPAddress(text);
    EXPECT_TRUE(address.has_value()) << text;
    i.addresses.push_back(address);
  }
  return i;
}

std::vector<std::string> names(const Inventory& info) {
  std::vector<std::string> out;
  for (const auto& d : info.details)
    out.push_back(d.Name);
  return out;
}

TEST(BuildInventory, SummaryAndDetails) {
  const std::vector<std::string> dns{"192.168.1.1", "10.0.0.1"};
  const auto info =
      buildInventory({iface("en0", {"192.168.1.20"}), iface("en5", {"10.8.0.2", "10.8.0.3"})}, dns,
                     "192.168.1.20");

  EXPECT_EQ(interfacesSummary(info.details),
            "en0|192.168.1.20|192.168.1.1,10.0.0.1;en5|10.8.0.2,10.8.0.3|192.168.1.1,10.0.0.1");
  EXPECT_EQ(info.outbound, (OutboundInterface{.name = "en0", .address = "192.168.1.20"}));
  ASSERT_EQ(info.details.size(), 2u);
  EXPECT_EQ(info.details[1].Name, "en5");
  EXPECT_EQ(info.details[1].IPs, (std::vector<std::string>{"10.8.0.2", "10.8.0.3"}));
  EXPECT_EQ(info.details[0].DNS, dns);
  EXPECT_EQ(info.details[1].DNS, dns);
}

TEST(BuildInventory, KeepsOnlyUpNonLoopbackIPv4) {
  const auto info = buildInventory(
      {
          iface("lo0", {"127.0.0.1", "::1"}, State::up, Kind::loopback),
          iface("lo1", {"10.1.1.1"}, State::up, Kind::loopback),
          iface("en1", {"10.2.2.2"}, State::down),
          iface("en2", {"", "fe80::1", "2001:db8::2"}),
          iface("en3", {"", "127.0.0.2", "::1", "::ffff:127.0.0.1", "::ffff:10.9.9.9",
                        "2001:db8::1", "172.16.0.1"}),
          iface("en4", {}),
      },
      {}, "");

  EXPECT_EQ(names(info), std::vector<std::string>{"en3"});
  EXPECT_EQ(info.details[0].IPs, (std::vector<std::string>{"10.9.9.9", "172.16.0.1"}));
  EXPECT_EQ(interfacesSummary(info.details), "en3|10.9.9.9,172.16.0.1|");
  EXPECT_FALSE(info.outbound.has_value());
}

TEST(BuildInventory, NoInterfaces) {
  const auto info = buildInventory({}, {"8.8.8.8"}, "10.0.0.5");
  EXPECT_TRUE(info.details.empty());
  EXPECT_EQ(interfacesSummary(info.details), "");
  EXPECT_EQ(info.outbound, (OutboundInterface{.name = "", .address = "10.0.0.5"}));
}

TEST(BuildInventory, OutboundInterface) {
  const std::vector<SystemInterface> listing{
      iface("en0", {"192.168.1.20", "10.0.0.7"}),
      iface("en1", {"10.0.0.7"}, State::down),
      iface("utun3", {"::ffff:100.64.0.9"}),
      iface("en5", {"10.0.0.7"}),
      iface("lo0", {"127.0.0.1"}, State::up, Kind::loopback),
  };
  const struct {
    std::string outboundIP;
    std::optional<std::string> name;  // nullopt: no outbound interface at all
  } cases[] = {
      {.outboundIP = "192.168.1.20", .name = "en0"},
      {.outboundIP = "10.0.0.7", .name = "en5"},  // the later interface wins
      {.outboundIP = "100.64.0.9", .name = "utun3"},
      {.outboundIP = "10.0.0.5", .name = ""},
      {.outboundIP = "127.0.0.1", .name = ""},
      {.outboundIP = "", .name = std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<OutboundInterface> expected =
        c.name ? std::optional(OutboundInterface{.name = *c.name, .address = c.outboundIP})
               : std::nullopt;
    EXPECT_EQ(buildInventory(listing, {"1.1.1.1"}, c.outboundIP).outbound, expected)
        << c.outboundIP;
  }
}

// Far more interfaces and addresses than any machine has: the entries and
// each entry's addresses stop at their caps, every entry shares the one
// nameserver list, and the outbound interface keeps its entry (and so the
// probe its nameserver) wherever it is listed.
TEST(BuildInventory, CapsEntriesAndAddressesAndSharesNameservers) {
  const auto dotted = [](std::size_t net, std::size_t i) {
    return "10." + std::to_string(net) + "." + std::to_string(i / 256) + "." +
           std::to_string(i % 256);
  };
  const auto name = [](std::size_t i) { return "veth" + std::to_string(i); };
  std::vector<SystemInterface> listing;
  for (std::size_t i = 0; i < kMaxInterfaceEntries + 10; ++i)
    listing.push_back(iface(name(i), {dotted(1, i)}));
  for (std::size_t i = 0; i < kMaxInterfaceAddresses + 5; ++i)
    listing[0].addresses.push_back(parseIPAddress(dotted(2, i)));
  const NameserverList dns{"192.0.2.53", "2001:db8::53"};
  const std::size_t past = kMaxInterfaceEntries + 9;
  const std::size_t last = kMaxInterfaceEntries - 1;

  const struct {
    std::string outboundIP;
    std::string outboundName;
    std::string lastEntry;  // the first kMaxInterfaceEntries - 1 are the first listed
  } cases[] = {
      // Past the cap: the others make room for it.
      {dotted(1, past), name(past), name(past)},
      // An address of its past the address cap still names it.
      {dotted(2, kMaxInterfaceAddresses + 4), name(0), name(last)},
      {dotted(1, 3), name(3), name(last)},
      {"", "", name(last)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outboundIP);
    const auto info = buildInventory(listing, dns, c.outboundIP);

    ASSERT_EQ(info.details.size(), kMaxInterfaceEntries);
    for (std::size_t i = 0; i < last; ++i)
      EXPECT_EQ(info.details[i].Name, name(i));
    EXPECT_EQ(info.details.back().Name, c.lastEntry);
    EXPECT_EQ(info.details[0].IPs.size(), kMaxInterfaceAddresses);
    EXPECT_EQ(info.details[1].IPs, std::vector<std::string>{dotted(1, 1)});
    for (const auto& d : info.details)
      EXPECT_TRUE(d.DNS.sharedWith(dns)) << d.Name;
    const std::string summary = interfacesSummary(info.details);
    EXPECT_EQ(std::count(summary.begin(), summary.end(), ';'),
              static_cast<std::ptrdiff_t>(kMaxInterfaceEntries) - 1);
    EXPECT_TRUE(summary.ends_with("|192.0.2.53,2001:db8::53"));
    if (!c.outboundIP.empty()) {
      EXPECT_EQ(info.outbound,
                (OutboundInterface{.name = c.outboundName, .address = c.outboundIP}));
      EXPECT_EQ(probeNameserver(info.details, info.outbound), "192.0.2.53");
    }
  }
}

}  // namespace
}  // namespace netcheck
