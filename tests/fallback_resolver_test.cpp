#include "agent/system/fallback_resolver.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace netcheck {
namespace {

struct FreeList {
  void operator()(addrinfo* list) const { freeAddressList(list); }
};
using List = std::unique_ptr<addrinfo, FreeList>;

// A list as one line: "address port type/protocol" per entry, and the
// canonical name, where there is one, first.
std::string render(const addrinfo* list) {
  std::string text;
  if (list != nullptr && list->ai_canonname != nullptr)
    text = std::string("name=") + list->ai_canonname + ";";
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char address[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (ai->ai_family == AF_INET && ai->ai_addrlen == sizeof(sockaddr_in)) {
      sockaddr_in in{};
      std::memcpy(&in, ai->ai_addr, sizeof in);
      inet_ntop(AF_INET, &in.sin_addr, address, sizeof address);
      port = ntohs(in.sin_port);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen == sizeof(sockaddr_in6)) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, ai->ai_addr, sizeof in6);
      inet_ntop(AF_INET6, &in6.sin6_addr, address, sizeof address);
      port = ntohs(in6.sin6_port);
    }
    const char* type = ai->ai_socktype == SOCK_STREAM  ? "stream"
                       : ai->ai_socktype == SOCK_DGRAM ? "dgram"
                       : ai->ai_socktype == SOCK_RAW   ? "raw"
                                                       : "other";
    text += std::string(address) + " " + std::to_string(port) + " " + type + "/" +
            std::to_string(ai->ai_protocol) + ";";
  }
  return text;
}

FoundAddress found(int family, const char* text) {
  FoundAddress one;
  if (family == AF_INET) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text, &in.sin_addr), 1);
    std::memcpy(&one.address, &in, sizeof in);
    one.length = sizeof in;
  } else {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, &in6.sin6_addr), 1);
    std::memcpy(&one.address, &in6, sizeof in6);
    one.length = sizeof in6;
  }
  return one;
}

TEST(ServicePortTest, ReadsDecimalPortsOnly) {
  const struct {
    const char* service;
    int flags;
    int error;
    std::uint16_t port;
  } cases[] = {
      {nullptr, 0, 0, 0},
      {"", 0, 0, 0},
      {"443", 0, 0, 443},
      {"443", AI_NUMERICSERV, 0, 443},
      {"65535", 0, 0, 65535},
      // Past a port, signed, with junk, or a name the services database
      // would be asked for.
      {"65536", 0, EAI_SERVICE, 0},
      {"99999999999999999999999", 0, EAI_SERVICE, 0},
      {"-1", 0, EAI_SERVICE, 0},
      {"80x", 0, EAI_SERVICE, 0},
      {"https", 0, EAI_SERVICE, 0},
      {"https", AI_NUMERICSERV, EAI_NONAME, 0},
  };
  for (const auto& c : cases) {
    const ServicePort got = servicePort(c.service, c.flags);
    EXPECT_EQ(got.error, c.error) << (c.service ? c.service : "(null)");
    EXPECT_EQ(got.port, c.port) << (c.service ? c.service : "(null)");
  }
}

TEST(MakeAddressListTest, OneEntryPerAddressAndSocketTypeInOrder) {
  const std::array<FoundAddress, 2> addresses = {found(AF_INET, "192.0.2.7"),
                                                 found(AF_INET6, "2001:db8::7")};
  const struct {
    const char* what;
    ListShape shape;
    std::string expected;
  } cases[] = {
      {"the type asked for",
       {.socktype = SOCK_STREAM, .port = 443, .hasService = true},
       "192.0.2.7 443 stream/6;2001:db8::7 443 stream/6;"},
      {"no type, with a service: no raw entries",
       {.port = 53, .hasService = true},
       "192.0.2.7 53 stream/6;192.0.2.7 53 dgram/17;"
       "2001:db8::7 53 stream/6;2001:db8::7 53 dgram/17;"},
      {"no type, no service: raw too",
       {},
       "192.0.2.7 0 stream/6;192.0.2.7 0 dgram/17;192.0.2.7 0 raw/0;"
       "2001:db8::7 0 stream/6;2001:db8::7 0 dgram/17;2001:db8::7 0 raw/0;"},
      {"the protocol picks the type",
       {.protocol = IPPROTO_UDP, .port = 53, .hasService = true},
       "192.0.2.7 53 dgram/17;2001:db8::7 53 dgram/17;"},
      {"the canonical name only when asked for",
       {.flags = AI_CANONNAME, .socktype = SOCK_STREAM},
       "name=host.example;192.0.2.7 0 stream/6;2001:db8::7 0 stream/6;"},
  };
  for (const auto& c : cases) {
    addrinfo* raw = nullptr;
    ASSERT_EQ(makeAddressList(addresses, c.shape, "host.example", &raw), 0) << c.what;
    const List list(raw);
    EXPECT_EQ(render(list.get()), c.expected) << c.what;
  }
}

TEST(MakeAddressListTest, NothingFoundIsNoName) {
  addrinfo stale{};
  addrinfo* raw = &stale;  // must be reset
  EXPECT_EQ(makeAddressList({}, ListShape{}, "x", &raw), EAI_NONAME);
  EXPECT_EQ(raw, nullptr);
}

TEST(CopyAddressListTest, CopiesEveryEntryAndTheName) {
  const std::array<FoundAddress, 2> addresses = {found(AF_INET6, "2001:db8::1"),
                                                 found(AF_INET, "198.51.100.2")};
  addrinfo* made = nullptr;
  ASSERT_EQ(makeAddressList(addresses, {.flags = AI_CANONNAME, .port = 80, .hasService = true},
                            "canonical.example", &made),
            0);
  const List original(made);
  addrinfo* copied = nullptr;
  ASSERT_EQ(copyAddressList(original.get(), &copied), 0);
  const List copy(copied);
  EXPECT_EQ(render(copy.get()), render(original.get()));
  EXPECT_NE(copy->ai_addr, original->ai_addr);
  EXPECT_NE(copy->ai_canonname, original->ai_canonname);
}

// Hosts that need no lookup, and the requests refused before one: answered
// without any file or network.
TEST(FallbackGetaddrinfoTest, AnswersWithoutALookupOrRefuses) {
  const struct {
    const char* node;
    const char* service;
    int flags;
    int family;
    int socktype;
    int status;
    std::string expected;
  } cases[] = {
      {"192.0.2.1", "443", 0, AF_UNSPEC, SOCK_STREAM, 0, "192.0.2.1 443 stream/6;"},
      {"2001:db8::1", "443", AI_NUMERICHOST | AI_NUMERICSERV, AF_INET6, SOCK_STREAM, 0,
       "2001:db8::1 443 stream/6;"},
      {"192.0.2.1", nullptr, AI_CANONNAME, AF_INET, SOCK_STREAM, 0,
       "name=192.0.2.1;192.0.2.1 0 stream/6;"},
      // No host: the loopback addresses to reach, the wildcard ones to bind.
      {nullptr, "80", 0, AF_UNSPEC, SOCK_STREAM, 0, "::1 80 stream/6;127.0.0.1 80 stream/6;"},
      {nullptr, "80", AI_PASSIVE, AF_INET, SOCK_STREAM, 0, "0.0.0.0 80 stream/6;"},
      // Refused.
      {"192.0.2.1", nullptr, 0, AF_INET6, SOCK_STREAM, EAI_ADDRFAMILY, ""},
      {"host.example", "80", AI_NUMERICHOST, AF_UNSPEC, SOCK_STREAM, EAI_NONAME, ""},
      {nullptr, nullptr, 0, AF_UNSPEC, 0, EAI_NONAME, ""},
      {nullptr, "80", AI_CANONNAME, AF_UNSPEC, 0, EAI_BADFLAGS, ""},
      {"192.0.2.1", "80", 0, AF_UNIX, 0, EAI_FAMILY, ""},
      {"192.0.2.1", "http", 0, AF_UNSPEC, 0, EAI_SERVICE, ""},
  };
  for (const auto& c : cases) {
    addrinfo hints{};
    hints.ai_flags = c.flags;
    hints.ai_family = c.family;
    hints.ai_socktype = c.socktype;
    addrinfo* raw = nullptr;
    const std::string what =
        std::string(c.node ? c.node : "(null)") + " " + (c.service ? c.service : "(null)");
    EXPECT_EQ(fallbackGetaddrinfo(c.node, c.service, &hints, &raw), c.status) << what;
    const List list(raw);
    EXPECT_EQ(render(list.get()), c.expected) << what;
  }
}

}  // namespace
}  // namespace netcheck
