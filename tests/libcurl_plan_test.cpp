#include "agent/server/libcurl_plan.hpp"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

using Lookup = LibcurlPlan::Lookup;
using Protocols = LibcurlPlan::Protocols;

struct PlanCase {
  const char* name;
  LibcurlBuild build;
  Protocols protocols;
  Lookup lookup;
  bool nativeCA;
};

// Threaded resolver, HTTP/2: how Apple and Debian build libcurl.
constexpr LibcurlBuild threaded(unsigned version) {
  return {.version = version, .http2 = true, .asyncResolver = true, .aresResolver = false};
}

TEST(LibcurlPlan, FollowsTheRunningVersion) {
  for (const PlanCase& c : {
           PlanCase{"7.64.1 macOS 11", threaded(0x074001), Protocols::bitMask, Lookup::ownBounded,
                    false},
           PlanCase{"7.70.0", threaded(0x074600), Protocols::bitMask, Lookup::ownBounded, false},
           PlanCase{"7.71.0", threaded(0x074700), Protocols::bitMask, Lookup::ownBounded, true},
           PlanCase{"7.79.1 macOS 12", threaded(0x074f01), Protocols::bitMask, Lookup::ownBounded,
                    true},
           PlanCase{"7.84.0", threaded(0x075400), Protocols::bitMask, Lookup::ownBounded, true},
           PlanCase{"7.85.0", threaded(0x075500), Protocols::text, Lookup::ownBounded, true},
           PlanCase{"7.86.0", threaded(0x075600), Protocols::text, Lookup::ownBounded, true},
           PlanCase{"7.87.0", threaded(0x075700), Protocols::text, Lookup::libcurlQuickExit, true},
           PlanCase{"7.88.1 Debian 12", threaded(0x075801), Protocols::text,
                    Lookup::libcurlQuickExit, true},
           PlanCase{"8.7.1 macOS 15", threaded(0x080701), Protocols::text, Lookup::libcurlQuickExit,
                    true},
           PlanCase{"8.14.1", threaded(0x080e01), Protocols::text, Lookup::libcurlQuickExit, true},
           // c-ares ends its lookups at the transfer's limit, but not its
           // reading of the resolver configuration before them.
           PlanCase{
               "7.64.1 with c-ares",
               {.version = 0x074001, .http2 = true, .asyncResolver = true, .aresResolver = true},
               Protocols::bitMask,
               Lookup::ownBounded,
               false},
           PlanCase{
               "8.14.1 with c-ares",
               {.version = 0x080e01, .http2 = true, .asyncResolver = true, .aresResolver = true},
               Protocols::text,
               Lookup::ownBounded,
               true},
           // A blocking resolver is not stopped by a limit without signals.
           PlanCase{
               "8.5.0 synchronous resolver",
               {.version = 0x080500, .http2 = false, .asyncResolver = false, .aresResolver = false},
               Protocols::text,
               Lookup::ownBounded,
               true},
       }) {
    const LibcurlPlan plan = planFor(c.build);
    EXPECT_EQ(plan.protocols, c.protocols) << c.name;
    EXPECT_EQ(plan.lookup, c.lookup) << c.name;
    EXPECT_EQ(plan.nativeCA, c.nativeCA) << c.name;
    EXPECT_EQ(plan.http2, c.build.http2) << c.name;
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
    const LibcurlPlan plan = planFor(threaded(c.version));
    EXPECT_EQ(plan.rootsInMemory, c.rootsInMemory) << std::hex << c.version;
    EXPECT_EQ(plan.proxyRoots, c.proxyRoots) << std::hex << c.version;
  }
}

}  // namespace
}  // namespace netcheck
