#include "agent/server/libcurl_plan.hpp"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

using Lookup = LibcurlPlan::Lookup;
using Protocols = LibcurlPlan::Protocols;
using SystemRoots = LibcurlPlan::SystemRoots;

constexpr unsigned kHeaders8141 = 0x080e01;  // the release programs' headers
constexpr unsigned kHeaders7881 = 0x075801;  // Debian 12's libcurl-dev

// Threaded resolver, HTTP/2: how Apple and Debian build libcurl, and the
// static programs' own.
constexpr LibcurlBuild threaded(unsigned version) {
  return {.version = version, .http2 = true, .asyncResolver = true, .aresResolver = false};
}

// A program built with the headers of one libcurl, running with another.
struct Setting {
  const char* name;
  unsigned headers;
  LibcurlBuild running;
  LibcurlKind kind;
};

struct PlanCase {
  Setting setting;
  LibcurlPlan expected;
};

// Every choice at once, for the libcurls the program meets. The expected
// plan in LibcurlPlan's order: protocols, lookup, HTTP/2, system roots,
// native CA, roots in memory, proxy roots.
TEST(LibcurlPlan, ChoosesEverythingForTheLibrariesItMeets) {
  const LibcurlKind apple = LibcurlKind::appleSystem;
  const LibcurlKind handed = LibcurlKind::handedRoots;
  const SystemRoots own = SystemRoots::libcurlOwn;
  const SystemRoots given = SystemRoots::handedOver;
  const LibcurlBuild noHttp2{
      .version = 0x075801, .http2 = false, .asyncResolver = true, .aresResolver = false};
  const LibcurlBuild noThreads{
      .version = 0x080500, .http2 = false, .asyncResolver = false, .aresResolver = false};
  const LibcurlBuild aresNew{
      .version = 0x080e01, .http2 = true, .asyncResolver = true, .aresResolver = true};
  const LibcurlBuild aresOld{
      .version = 0x074001, .http2 = true, .asyncResolver = true, .aresResolver = true};
  for (const PlanCase& c : {
           PlanCase{{"Apple's 7.64.1, macOS 11", kHeaders8141, threaded(0x074001), apple},
                    {Protocols::bitMask, Lookup::ownBounded, true, own, false, false, true}},
           PlanCase{{"Apple's 7.79.1, macOS 12", kHeaders8141, threaded(0x074f01), apple},
                    {Protocols::bitMask, Lookup::ownBounded, true, own, true, false, true}},
           PlanCase{{"Apple's 8.7.1, macOS 15", kHeaders8141, threaded(0x080701), apple},
                    {Protocols::text, Lookup::libcurlQuickExit, true, own, true, false, true}},
           // A Homebrew build against the macOS 11 SDK's own headers.
           PlanCase{{"macOS 11 SDK headers, Apple's 8.7.1", 0x074001, threaded(0x080701), apple},
                    {Protocols::bitMask, Lookup::ownBounded, true, own, false, false, true}},
           PlanCase{{"Debian 12's 7.88.1", kHeaders7881, threaded(0x075801), handed},
                    {Protocols::text, Lookup::libcurlQuickExit, true, given, false, true, true}},
           PlanCase{{"the static programs' 8.14.1", kHeaders8141, threaded(0x080e01), handed},
                    {Protocols::text, Lookup::libcurlQuickExit, true, given, false, true, true}},
           PlanCase{{"7.76.1 headers, 8.14.1 running", 0x074c01, threaded(0x080e01), handed},
                    {Protocols::bitMask, Lookup::ownBounded, true, given, false, false, true}},
           PlanCase{{"7.88.1 without HTTP/2", kHeaders7881, noHttp2, handed},
                    {Protocols::text, Lookup::libcurlQuickExit, false, given, false, true, true}},
           // A blocking resolver is not stopped by a limit without signals.
           PlanCase{{"8.5.0 without threads", kHeaders8141, noThreads, handed},
                    {Protocols::text, Lookup::ownBounded, false, given, false, true, true}},
           // c-ares ends its lookups at the transfer's limit, but not its
           // reading of the resolver configuration before them.
           PlanCase{{"8.14.1 with c-ares", kHeaders8141, aresNew, handed},
                    {Protocols::text, Lookup::ownBounded, true, given, false, true, true}},
           PlanCase{{"7.64.1 with c-ares", kHeaders8141, aresOld, apple},
                    {Protocols::bitMask, Lookup::ownBounded, true, own, false, false, true}},
       }) {
    SCOPED_TRACE(c.setting.name);
    const LibcurlPlan plan = planFor(c.setting.headers, c.setting.running, c.setting.kind);
    EXPECT_EQ(plan.protocols, c.expected.protocols);
    EXPECT_EQ(plan.lookup, c.expected.lookup);
    EXPECT_EQ(plan.http2, c.expected.http2);
    EXPECT_EQ(plan.systemRoots, c.expected.systemRoots);
    EXPECT_EQ(plan.nativeCA, c.expected.nativeCA);
    EXPECT_EQ(plan.rootsInMemory, c.expected.rootsInMemory);
    EXPECT_EQ(plan.proxyRoots, c.expected.proxyRoots);
  }
}

// Each option from the version that has it: the older of the headers and
// the running library decides, whichever of the two it is.
TEST(LibcurlPlan, FollowsTheOlderOfHeadersAndLibrary) {
  const struct {
    unsigned version;
    Protocols protocols;
    Lookup lookup;  // with a threaded resolver
    bool nativeCA;  // with Apple's libcurl
  } cases[] = {
      {0x074001, Protocols::bitMask, Lookup::ownBounded, false},    // 7.64.1 macOS 11
      {0x074600, Protocols::bitMask, Lookup::ownBounded, false},    // 7.70.0
      {0x074700, Protocols::bitMask, Lookup::ownBounded, true},     // 7.71.0
      {0x074f01, Protocols::bitMask, Lookup::ownBounded, true},     // 7.79.1 macOS 12
      {0x075400, Protocols::bitMask, Lookup::ownBounded, true},     // 7.84.0
      {0x075500, Protocols::text, Lookup::ownBounded, true},        // 7.85.0
      {0x075600, Protocols::text, Lookup::ownBounded, true},        // 7.86.0
      {0x075700, Protocols::text, Lookup::libcurlQuickExit, true},  // 7.87.0
      {0x075801, Protocols::text, Lookup::libcurlQuickExit, true},  // 7.88.1 Debian 12
      {0x080701, Protocols::text, Lookup::libcurlQuickExit, true},  // 8.7.1 macOS 15
      {0x080e01, Protocols::text, Lookup::libcurlQuickExit, true},  // 8.14.1
  };
  for (const auto& c : cases) {
    for (const bool oldHeaders : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << std::hex << c.version << (oldHeaders ? " headers" : " running"));
      const unsigned headers = oldHeaders ? c.version : kHeaders8141;
      const LibcurlBuild running = threaded(oldHeaders ? kHeaders8141 : c.version);
      const LibcurlPlan apple = planFor(headers, running, LibcurlKind::appleSystem);
      const LibcurlPlan handed = planFor(headers, running, LibcurlKind::handedRoots);
      for (const LibcurlPlan& plan : {apple, handed}) {
        EXPECT_EQ(plan.protocols, c.protocols);
        EXPECT_EQ(plan.lookup, c.lookup);
        EXPECT_TRUE(plan.http2);
      }
      EXPECT_EQ(apple.nativeCA, c.nativeCA);
      EXPECT_FALSE(handed.nativeCA) << "the Keychain is Apple's";
    }
  }
}

TEST(LibcurlPlan, HandsOverRootsAsTheVersionAllows) {
  const struct {
    unsigned version;
    bool rootsInMemory;
    bool proxyRoots;
  } cases[] = {
      {0x073300, false, false},  // 7.51.0: no HTTPS proxies yet
      {0x073400, false, true},   // 7.52.0
      {0x074001, false, true},   // 7.64.1, macOS 11
      {0x074c01, false, true},   // 7.76.1
      {0x074d00, true, true},    // 7.77.0
      {0x075801, true, true},    // 7.88.1, Debian 12
      {0x080e01, true, true},    // 8.14.1, the static release
  };
  for (const auto& c : cases) {
    for (const bool oldHeaders : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << std::hex << c.version << (oldHeaders ? " headers" : " running"));
      const unsigned headers = oldHeaders ? c.version : kHeaders8141;
      const LibcurlBuild running = threaded(oldHeaders ? kHeaders8141 : c.version);
      const LibcurlPlan handed = planFor(headers, running, LibcurlKind::handedRoots);
      EXPECT_EQ(handed.systemRoots, SystemRoots::handedOver);
      EXPECT_EQ(handed.rootsInMemory, c.rootsInMemory);
      EXPECT_EQ(handed.proxyRoots, c.proxyRoots);
      // Apple's libcurl keeps its own roots: nothing is handed over.
      const LibcurlPlan apple = planFor(headers, running, LibcurlKind::appleSystem);
      EXPECT_EQ(apple.systemRoots, SystemRoots::libcurlOwn);
      EXPECT_FALSE(apple.rootsInMemory);
      EXPECT_EQ(apple.proxyRoots, c.proxyRoots);
    }
  }
}

// A libcurl that refuses CURLOPT_QUICK_EXIT after all gets the program's
// own lookup; nothing else changes.
TEST(LibcurlPlan, WithoutQuickExitTheProgramLooksUpItself) {
  const LibcurlPlan planned = planFor(kHeaders7881, threaded(0x075801), LibcurlKind::handedRoots);
  ASSERT_EQ(planned.lookup, Lookup::libcurlQuickExit);
  const LibcurlPlan refused = withoutQuickExit(planned);
  EXPECT_EQ(refused.lookup, Lookup::ownBounded);
  EXPECT_EQ(refused.protocols, planned.protocols);
  EXPECT_EQ(refused.rootsInMemory, planned.rootsInMemory);
  for (const Lookup other : {Lookup::libcurl, Lookup::ownBounded}) {
    LibcurlPlan plan = planned;
    plan.lookup = other;
    EXPECT_EQ(withoutQuickExit(plan).lookup, other);
  }
}

}  // namespace
}  // namespace netcheck
