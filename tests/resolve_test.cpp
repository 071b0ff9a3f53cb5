#include "agent/probe/resolve.hpp"

#include <ares.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/base/limits.hpp"
#include "agent/system/fallback_resolver.hpp"
#include "common/ip_address.hpp"
#include "tests/support/own_network.hpp"
#include "tests/support/process.hpp"
#include "tests/support/test_support.hpp"

// Every test here runs in a network namespace of its own (and, where it
// touches /etc, a mount namespace of its own), so no query can reach a real
// nameserver. The responder is testbed/dns_standin.py.

namespace netcheck {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using test::errnoText;

// The whole probe must end within this, also when the nameserver is silent.
std::chrono::milliseconds probeBound() {
  return kProbeTimeout + kProbeHandOver + test::slack(test::Slack::kStep);
}
constexpr const char* kServer = "127.0.0.53";

std::string notFoundText() {
  return std::string("解析失败: ") + ares_strerror(ARES_ENOTFOUND);
}

// Each body runs in a network namespace of its own, with a DNS stand-in on
// its loopback that the body starts; it is stopped when the body ends.
class ResolveTest : public test::OwnNetworkTest {
 protected:
  void inOwnNetwork(const std::function<void()>& body) {
    OwnNetworkTest::inOwnNetwork([&] {
      body();
      responder_.stop();
    });
  }

  // Starts the responder on `listens` with `config` and waits until it is
  // bound.
  void startStandin(const std::vector<std::string>& listens, const json& config) {
    ASSERT_TRUE(test::writeFile(dir_ / "config.json", config.dump()));
    std::vector<std::string> args = {"python3", test::testbedPath("dns_standin.py").string()};
    for (const auto& listen : listens) {
      args.push_back("--listen");
      args.push_back(listen);
    }
    for (const auto& [flag, name] :
         {std::pair{"--config", "config.json"}, std::pair{"--log", "queries.jsonl"},
          std::pair{"--ready", "ready"}}) {
      args.push_back(flag);
      args.push_back((dir_ / name).string());
    }
    const fs::path log = dir_ / "standin.err";
    ASSERT_TRUE(responder_.start(args, log)) << "cannot start the responder";
    if (!responder_.waitUntilReady(std::chrono::seconds(15),
                                   [&] { return fs::exists(dir_ / "ready"); })) {
      if (!responder_.running())
        FAIL() << "responder exited: " << test::readFile(log);
      FAIL() << "responder not ready: " << test::readFile(log);
    }
  }

  // Every query the responder has received so far.
  std::vector<json> queryLog() const {
    std::vector<json> entries;
    std::istringstream lines(test::readFile(dir_ / "queries.jsonl"));
    for (std::string line; std::getline(lines, line);)
      entries.push_back(json::parse(line));
    return entries;
  }

  // Every query in `entries` reached `server` on UDP port 53 with an EDNS
  // payload size of 1232, and `name` was asked for both A and AAAA.
  static void expectProbeQueries(const std::vector<json>& entries, const std::string& server,
                                 const std::string& name) {
    std::set<std::string> types;
    for (const auto& entry : entries) {
      EXPECT_EQ(entry["server"], server) << entry.dump();
      EXPECT_EQ(entry["port"], 53) << entry.dump();
      EXPECT_EQ(entry["proto"], "udp") << entry.dump();
      EXPECT_EQ(entry["edns"], 1232) << entry.dump();
      if (entry["qname"] == name)
        types.insert(entry["qtype"].get<std::string>());
    }
    EXPECT_EQ(types, (std::set<std::string>{"A", "AAAA"})) << name;
  }

  test::StandInProcess responder_;
};

json zoneRecords(std::vector<std::string> a, std::vector<std::string> aaaa) {
  json records = json::object();
  if (!a.empty())
    records["A"] = a;
  if (!aaaa.empty())
    records["AAAA"] = aaaa;
  return records;
}

TEST_F(ResolveTest, LabelsEveryAnswerInNameserverOrder) {
  inOwnNetwork([&] {
    // 40 answers need more than 512 bytes; 90 need more than the 1232 bytes
    // of EDNS payload, and the 74 that fit are used as they came.
    std::vector<std::string> many, huge;
    std::string manyText, hugeText;
    for (int i = 1; i <= 90; ++i) {
      const std::string address = "10.0.0." + std::to_string(i);
      const std::string text = (i > 1 ? ", " : "") + address + " (未知)";
      huge.push_back(address);
      if (i <= 74)
        hugeText += text;
      if (i <= 40) {
        many.push_back(address);
        manyText += text;
      }
    }
    const struct {
      std::string name;
      json records;  // null: not in the zone
      std::string expected;
    } cases[] = {
        {"mobile.test", zoneRecords({"112.0.0.139"}, {}), "112.0.0.139 (移动)"},
        {"telecom.test", zoneRecords({"218.0.0.189"}, {}), "218.0.0.189 (电信)"},
        {"unicom.test", zoneRecords({"221.0.0.130"}, {}), "221.0.0.130 (联通)"},
        {"edu.test", zoneRecords({"166.111.0.61"}, {}), "166.111.0.61 (教育网)"},
        {"fake.test", zoneRecords({"198.19.255.255"}, {}), "198.19.255.255 (移动)"},
        // Only the loopback address is reachable here: address sorting as in
        // RFC 6724 would put it first.
        {"order.test", zoneRecords({"218.0.0.189", "112.0.0.139", "127.0.0.9"}, {}),
         "218.0.0.189 (电信), 112.0.0.139 (移动), 127.0.0.9 (未知)"},
        {"mixed.test", zoneRecords({"221.0.0.130"}, {"2409:c612::1"}), "221.0.0.130 (联通)"},
        {"v6only.test", zoneRecords({}, {"2409:c612::1", "2001:db8:0:0:1:0:0:1", "::1:0"}),
         "2409:c612::1 (移动), 2001:db8::1:0:0:1 (未知), ::1:0 (未知)"},
        {"mapped.test", zoneRecords({}, {"2001:db8::1", "::ffff:218.0.0.189"}),
         "218.0.0.189 (电信)"},
        {"many.test", zoneRecords(many, {}), manyText},
        {"huge.test", zoneRecords(huge, {}), hugeText},
        {"nodata.test", json::object(), std::string("解析失败: ") + ares_strerror(ARES_ENODATA)},
        {"missing.test", nullptr, notFoundText()},
    };
    json zone = json::object();
    for (const auto& c : cases) {
      if (!c.records.is_null())
        zone[c.name] = c.records;
    }
    ASSERT_NO_FATAL_FAILURE(startStandin({kServer}, {{"zones", {{"*", zone}}}}));

    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::size_t before = queryLog().size();
      EXPECT_EQ(resolveDomainWithDNS(c.name, kServer), c.expected);
      const auto entries = queryLog();
      expectProbeQueries({entries.begin() + static_cast<std::ptrdiff_t>(before), entries.end()},
                         kServer, c.name);
    }
  });
}

TEST_F(ResolveTest, AsksOnlyTheGivenNameserver) {
  inOwnNetwork([&] {
    const json config = {{"zones",
                          {{"127.0.0.53", {{"probe.test", zoneRecords({"112.0.0.139"}, {})}}},
                           {"127.0.0.54", {{"probe.test", zoneRecords({"218.0.0.189"}, {})}}},
                           {"::1", {{"probe.test", zoneRecords({"221.0.0.130"}, {})}}}}}};
    ASSERT_NO_FATAL_FAILURE(startStandin({"127.0.0.53", "127.0.0.54", "[::1]:53"}, config));
    const struct {
      std::string dnsServer;
      std::string expected;
    } cases[] = {
        {"127.0.0.54", "218.0.0.189 (电信)"},
        {"::1", "221.0.0.130 (联通)"},
        {"127.0.0.53", "112.0.0.139 (移动)"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.dnsServer);
      const std::size_t before = queryLog().size();
      EXPECT_EQ(resolveDomainWithDNS("probe.test", c.dnsServer), c.expected);
      const auto entries = queryLog();
      expectProbeQueries({entries.begin() + static_cast<std::ptrdiff_t>(before), entries.end()},
                         c.dnsServer, "probe.test");
    }
    // A list of servers is not one nameserver.
    EXPECT_EQ(resolveDomainWithDNS("probe.test", "127.0.0.53,127.0.0.54"),
              std::string("解析失败: ") + ares_strerror(ARES_EBADSTR));
  });
}

TEST_F(ResolveTest, SilentNameserverEndsInBoundedTimeWithResolverError) {
  inOwnNetwork([&] {
    const json config = {{"zones", {{"*", {{"probe.test", zoneRecords({"112.0.0.139"}, {})}}}}},
                         {"silent_servers", {kServer}}};
    ASSERT_NO_FATAL_FAILURE(startStandin({kServer}, config));
    const auto start = Clock::now();
    const std::string result = resolveDomainWithDNS("probe.test", kServer);
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(result, std::string("解析失败: ") + ares_strerror(ARES_ETIMEOUT));
    EXPECT_LT(elapsed, probeBound());
    expectProbeQueries(queryLog(), kServer, "probe.test");
  });
}

TEST_F(ResolveTest, MissingAAAAAnswerStillShowsIPv4Answers) {
  inOwnNetwork([&] {
    const json config = {
        {"zones",
         {{"*", {{"probe.test", zoneRecords({"112.0.0.139", "166.111.0.61"}, {"2001:db8::1"})}}}}},
        {"silent_types", {{"probe.test", {"AAAA"}}}}};
    ASSERT_NO_FATAL_FAILURE(startStandin({kServer}, config));
    const auto start = Clock::now();
    const std::string result = resolveDomainWithDNS("probe.test", kServer);
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(result, "112.0.0.139 (移动), 166.111.0.61 (教育网)");
    EXPECT_LT(elapsed, probeBound());
    expectProbeQueries(queryLog(), kServer, "probe.test");
  });
}

// With more tries than fit before the deadline, the deadline ends the lookup:
// the silent nameserver still gives the timeout text, and the answers that
// did come are kept.
TEST_F(ResolveTest, DeadlineCutsLongRetriesShort) {
  inOwnNetwork([&] {
    const json config = {
        {"zones", {{"*", {{"probe.test", zoneRecords({"221.0.0.130"}, {"2001:db8::1"})}}}}},
        {"silent_servers", {"127.0.0.54"}},
        {"silent_types", {{"probe.test", {"AAAA"}}}}};
    ASSERT_NO_FATAL_FAILURE(startStandin({"127.0.0.53", "127.0.0.54"}, config));
    const StubResolverLimits limits{.tryTimeout = std::chrono::milliseconds(1000),
                                    .tries = 4,
                                    .lookupTimeout = std::chrono::milliseconds(1500)};
    const struct {
      std::string dnsServer;
      std::string expected;
    } cases[] = {
        {"127.0.0.54", std::string("解析失败: ") + ares_strerror(ARES_ETIMEOUT)},
        {"127.0.0.53", "221.0.0.130 (联通)"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.dnsServer);
      const auto start = Clock::now();
      EXPECT_EQ(resolveDomainWithDNSWithin("probe.test", c.dnsServer, limits), c.expected);
      // c-ares alone would wait a try, then twice as long, and so on.
      EXPECT_LT(Clock::now() - start,
                limits.lookupTimeout + kProbeHandOver + test::slack(test::Slack::kSteps));
    }
  });
}

TEST_F(ResolveTest, StubResolverIgnoresHostsFileAndSearchList) {
  inOwnNetwork([&] {
    ASSERT_NO_FATAL_FAILURE(useEtcFiles("192.0.2.7 hostsonly.test\n192.0.2.8 mobile\n",
                                        "search test\nnameserver 127.0.0.1\n"));
    ASSERT_NO_FATAL_FAILURE(startStandin(
        {kServer}, {{"zones", {{"*", {{"mobile.test", zoneRecords({"112.0.0.139"}, {})}}}}}}));
    EXPECT_EQ(resolveDomainWithDNS("hostsonly.test", kServer), notFoundText());
    EXPECT_EQ(resolveDomainWithDNS("mobile", kServer), notFoundText());
    std::set<std::string> names;
    for (const auto& entry : queryLog())
      names.insert(entry["qname"].get<std::string>());
    EXPECT_EQ(names, (std::set<std::string>{"hostsonly.test", "mobile"}));
  });
}

TEST_F(ResolveTest, SystemResolverAnswersFromHostsFile) {
  inOwnNetwork([&] {
    ASSERT_NO_FATAL_FAILURE(
        useEtcFiles("198.18.0.9 both.test\n2001:db8::9 both.test\n2409:c612::1 v6only.test\n",
                    // Nothing listens here; the name service reads only the hosts file.
                    "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"));
    const std::string missing = std::string("解析失败: ") + gai_strerror(EAI_NONAME);
    const struct {
      std::string domain;
      std::string expected;
    } cases[] = {
        {"both.test", "198.18.0.9 (移动)"},
        {"v6only.test", "2409:c612::1 (移动)"},
        {"missing.test", missing},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.domain);
      EXPECT_EQ(resolveDomain(c.domain), c.expected);
      // Without a nameserver the probe goes through the system resolver.
      EXPECT_EQ(resolveDomainWithDNS(c.domain, ""), c.expected);
    }
  });
}

// The program's lookup without the name service switch: the hosts file
// first, then the resolver file's nameserver with its search list; a name in
// neither is not found.
TEST_F(ResolveTest, FallbackLookupReadsHostsFileThenNameserver) {
  inOwnNetwork([&] {
    ASSERT_NO_FATAL_FAILURE(useEtcFiles("192.0.2.7 hostsonly.test both.test\n",
                                        std::string("search test\nnameserver ") + kServer + "\n"));
    ASSERT_NO_FATAL_FAILURE(startStandin(
        {kServer}, {{"zones",
                     {{"*",
                       {{"dnsonly.test", zoneRecords({"112.0.0.139"}, {"2409:c612::1"})},
                        {"both.test", zoneRecords({"218.0.0.189"}, {})}}}}}}));
    const struct {
      const char* node;
      int family;
      int status;
      std::string expected;
    } cases[] = {
        {"hostsonly.test", AF_INET, 0, "192.0.2.7"}, {"both.test", AF_INET, 0, "192.0.2.7"},
        {"dnsonly.test", AF_INET, 0, "112.0.0.139"}, {"dnsonly.test", AF_INET6, 0, "2409:c612::1"},
        {"dnsonly", AF_INET, 0, "112.0.0.139"},      {"missing.test", AF_UNSPEC, EAI_NONAME, ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.node);
      addrinfo hints{};
      hints.ai_family = c.family;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* list = nullptr;
      EXPECT_EQ(fallbackGetaddrinfo(c.node, "443", &hints, &list), c.status);
      std::string found;
      for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (const auto address = addressFromSockaddr(ai->ai_addr))
          found += (found.empty() ? "" : " ") + formatIPAddress(*address);
      }
      freeAddressList(list);
      EXPECT_EQ(found, c.expected);
    }
  });
}

// glibc reads the resolver file before anything else, even for a name in the
// hosts file; one that never ends (a FIFO without writer) must cost the probe
// its deadline and no more.
TEST_F(ResolveTest, SystemResolverGivesUpOnAResolverFileThatNeverEnds) {
  inOwnNetwork([&] {
    ASSERT_NO_FATAL_FAILURE(useEtcFiles("198.18.0.9 hosts.test\n", ""));
    ASSERT_NO_FATAL_FAILURE(useEndlessResolverFile());
    const auto started = Clock::now();
    EXPECT_EQ(resolveDomainWithDNS("hosts.test", ""),
              std::string("解析失败: ") + gai_strerror(EAI_AGAIN));
    const auto spent = Clock::now() - started;
    EXPECT_GE(spent, kProbeResolverLimits.lookupTimeout);
    EXPECT_LT(spent, probeBound());
  });
}

// The stub resolver gets every setting from the program: it must not open
// the system's resolver files at all (c-ares 1.18's resolv.conf parser reads
// before its buffer on a line that starts with a NUL byte). Each file is a
// FIFO without a writer here; opening one blocks until a writer comes, so a
// watcher that finds a reader waiting knows the file was opened, notes it
// and lets the reader see an empty file.
TEST_F(ResolveTest, StubResolverOpensNoSystemFile) {
  inOwnNetwork([&] {
    std::vector<std::string> names = {"resolv.conf", "hosts"};
#if ARES_VERSION < 0x011600
    // Before 1.22 c-ares reads the name service files only when the options
    // leave the lookup order open; later versions read them regardless.
    names.insert(names.end(), {"nsswitch.conf", "host.conf", "svc.conf"});
#endif
    // The responder starts first, so it keeps the real files: Python itself
    // reads nsswitch.conf when HOME is unset.
    ASSERT_NO_FATAL_FAILURE(startStandin(
        {kServer}, {{"zones", {{"*", {{"probe.test", zoneRecords({"112.0.0.139"}, {})}}}}}}));
    const std::vector<fs::path> fifos = useEtcFifos(names);
    ASSERT_FALSE(HasFailure());

    std::atomic<bool> done = false;
    std::set<std::string> opened;
    std::thread watcher([&] {
      while (!done) {
        for (const auto& fifo : fifos) {
          const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) {
            opened.insert(fifo.string());
            close(fd);
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const std::string result = resolveDomainWithDNS("probe.test", kServer);
    done = true;
    watcher.join();
    EXPECT_EQ(result, "112.0.0.139 (移动)");
    EXPECT_EQ(opened, std::set<std::string>{});
  });
}

// From 1.22 on c-ares reads the name service files while it makes the
// channel, whatever the options; one that never ends must cost the probe its
// deadline and no more, with the text a silent nameserver gives. Versions
// that leave them alone answer as usual.
TEST_F(ResolveTest, StubResolverSetUpOnNameServiceFilesThatNeverEndIsBounded) {
  inOwnNetwork([&] {
    ASSERT_NO_FATAL_FAILURE(startStandin(
        {kServer}, {{"zones", {{"*", {{"probe.test", zoneRecords({"112.0.0.139"}, {})}}}}}}));
    const std::vector<fs::path> fifos = useEtcFifos({"nsswitch.conf", "svc.conf", "netsvc.conf"});
    ASSERT_FALSE(HasFailure());
    ASSERT_FALSE(fifos.empty()) << "no name service file to cover";
    const auto started = Clock::now();
    const std::string result = resolveDomainWithDNS("probe.test", kServer);
    const auto spent = Clock::now() - started;
#if ARES_VERSION >= 0x011600
    EXPECT_EQ(result, std::string("解析失败: ") + ares_strerror(ARES_ETIMEOUT));
    EXPECT_GE(spent, kProbeResolverLimits.lookupTimeout);
#else
    EXPECT_EQ(result, "112.0.0.139 (移动)");
#endif
    EXPECT_LT(spent, probeBound());
  });
}

}  // namespace
}  // namespace netcheck
