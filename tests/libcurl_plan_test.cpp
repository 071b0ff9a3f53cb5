#include "agent/server/libcurl_plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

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

// The plan in words, one per field in LibcurlPlan's order: the protocols'
// form, how lookups are bounded, where the roots come from, then the name of
// each option that is on (http2, nativeCA, rootsInMemory, proxyRoots).
std::string describe(const LibcurlPlan& plan) {
  std::string words = plan.protocols == Protocols::text ? "text" : "bitMask";
  switch (plan.lookup) {
    case Lookup::libcurl:
      words += " libcurl";
      break;
    case Lookup::libcurlQuickExit:
      words += " quickExit";
      break;
    case Lookup::ownBounded:
      words += " ownBounded";
      break;
  }
  words += plan.systemRoots == SystemRoots::libcurlOwn ? " ownRoots" : " handedRoots";
  for (const auto& [on, name] :
       {std::pair{plan.http2, " http2"}, std::pair{plan.nativeCA, " nativeCA"},
        std::pair{plan.rootsInMemory, " rootsInMemory"},
        std::pair{plan.proxyRoots, " proxyRoots"}}) {
    if (on)
      words += name;
  }
  return words;
}

// A program built with the headers of one libcurl, running with another,
// and the whole plan it must get. Every row holds with the two versions the
// other way round as well: the older of headers and library decides each
// option, whichever of the two it is. Apple's libcurl keeps its own roots,
// to which only it can add the Keychain's (nativeCA); every other one is
// handed the roots the program found.
struct PlanCase {
  const char* name;
  unsigned headers;
  LibcurlBuild running;
  LibcurlKind kind;
  const char* plan;  // as describe() words it
};

TEST(LibcurlPlan, ChoosesEverythingFromTheOlderOfHeadersAndLibrary) {
  const LibcurlKind apple = LibcurlKind::appleSystem;
  const LibcurlKind handed = LibcurlKind::handedRoots;
  const LibcurlBuild noHttp2{
      .version = 0x075801, .http2 = false, .asyncResolver = true, .aresResolver = false};
  const LibcurlBuild noThreads{
      .version = 0x080500, .http2 = false, .asyncResolver = false, .aresResolver = false};
  const LibcurlBuild aresNew{
      .version = 0x080e01, .http2 = true, .asyncResolver = true, .aresResolver = true};
  const LibcurlBuild aresOld{
      .version = 0x074001, .http2 = true, .asyncResolver = true, .aresResolver = true};
  const PlanCase cases[] = {
      {"Apple's 7.64.1, macOS 11", kHeaders8141, threaded(0x074001), apple,
       "bitMask ownBounded ownRoots http2 proxyRoots"},
      {"Apple's 7.79.1, macOS 12", kHeaders8141, threaded(0x074f01), apple,
       "bitMask ownBounded ownRoots http2 nativeCA proxyRoots"},
      {"Apple's 8.7.1, macOS 15", kHeaders8141, threaded(0x080701), apple,
       "text quickExit ownRoots http2 nativeCA proxyRoots"},
      // A Homebrew build against the macOS 11 SDK's own headers.
      {"macOS 11 SDK headers, Apple's 8.7.1", 0x074001, threaded(0x080701), apple,
       "bitMask ownBounded ownRoots http2 proxyRoots"},
      {"Debian 12's 7.88.1", kHeaders7881, threaded(0x075801), handed,
       "text quickExit handedRoots http2 rootsInMemory proxyRoots"},
      {"the static programs' 8.14.1", kHeaders8141, threaded(0x080e01), handed,
       "text quickExit handedRoots http2 rootsInMemory proxyRoots"},
      {"7.76.1 headers, 8.14.1 running", 0x074c01, threaded(0x080e01), handed,
       "bitMask ownBounded handedRoots http2 proxyRoots"},
      {"7.88.1 without HTTP/2", kHeaders7881, noHttp2, handed,
       "text quickExit handedRoots rootsInMemory proxyRoots"},
      // A blocking resolver is not stopped by a limit without signals.
      {"8.5.0 without threads", kHeaders8141, noThreads, handed,
       "text ownBounded handedRoots rootsInMemory proxyRoots"},
      // c-ares ends its lookups at the transfer's limit, but not its
      // reading of the resolver configuration before them.
      {"8.14.1 with c-ares", kHeaders8141, aresNew, handed,
       "text ownBounded handedRoots http2 rootsInMemory proxyRoots"},
      {"7.64.1 with c-ares", kHeaders8141, aresOld, apple,
       "bitMask ownBounded ownRoots http2 proxyRoots"},
      // Each version an option comes with, and those around it, for either kind.
      {"7.51.0: no HTTPS proxies yet, Apple", kHeaders8141, threaded(0x073300), apple,
       "bitMask ownBounded ownRoots http2"},
      {"7.51.0: no HTTPS proxies yet, roots handed over", kHeaders8141, threaded(0x073300), handed,
       "bitMask ownBounded handedRoots http2"},
      {"7.52.0, Apple", kHeaders8141, threaded(0x073400), apple,
       "bitMask ownBounded ownRoots http2 proxyRoots"},
      {"7.52.0, roots handed over", kHeaders8141, threaded(0x073400), handed,
       "bitMask ownBounded handedRoots http2 proxyRoots"},
      {"7.64.1, macOS 11, roots handed over", kHeaders8141, threaded(0x074001), handed,
       "bitMask ownBounded handedRoots http2 proxyRoots"},
      {"7.70.0, Apple", kHeaders8141, threaded(0x074600), apple,
       "bitMask ownBounded ownRoots http2 proxyRoots"},
      {"7.70.0, roots handed over", kHeaders8141, threaded(0x074600), handed,
       "bitMask ownBounded handedRoots http2 proxyRoots"},
      {"7.71.0, Apple", kHeaders8141, threaded(0x074700), apple,
       "bitMask ownBounded ownRoots http2 nativeCA proxyRoots"},
      {"7.71.0, roots handed over", kHeaders8141, threaded(0x074700), handed,
       "bitMask ownBounded handedRoots http2 proxyRoots"},
      {"7.76.1, Apple", kHeaders8141, threaded(0x074c01), apple,
       "bitMask ownBounded ownRoots http2 nativeCA proxyRoots"},
      {"7.77.0, Apple", kHeaders8141, threaded(0x074d00), apple,
       "bitMask ownBounded ownRoots http2 nativeCA proxyRoots"},
      {"7.77.0, roots handed over", kHeaders8141, threaded(0x074d00), handed,
       "bitMask ownBounded handedRoots http2 rootsInMemory proxyRoots"},
      {"7.79.1, macOS 12, roots handed over", kHeaders8141, threaded(0x074f01), handed,
       "bitMask ownBounded handedRoots http2 rootsInMemory proxyRoots"},
      {"7.84.0, Apple", kHeaders8141, threaded(0x075400), apple,
       "bitMask ownBounded ownRoots http2 nativeCA proxyRoots"},
      {"7.84.0, roots handed over", kHeaders8141, threaded(0x075400), handed,
       "bitMask ownBounded handedRoots http2 rootsInMemory proxyRoots"},
      {"7.85.0, Apple", kHeaders8141, threaded(0x075500), apple,
       "text ownBounded ownRoots http2 nativeCA proxyRoots"},
      {"7.85.0, roots handed over", kHeaders8141, threaded(0x075500), handed,
       "text ownBounded handedRoots http2 rootsInMemory proxyRoots"},
      {"7.86.0, Apple", kHeaders8141, threaded(0x075600), apple,
       "text ownBounded ownRoots http2 nativeCA proxyRoots"},
      {"7.86.0, roots handed over", kHeaders8141, threaded(0x075600), handed,
       "text ownBounded handedRoots http2 rootsInMemory proxyRoots"},
      {"7.87.0, Apple", kHeaders8141, threaded(0x075700), apple,
       "text quickExit ownRoots http2 nativeCA proxyRoots"},
      {"7.87.0, roots handed over", kHeaders8141, threaded(0x075700), handed,
       "text quickExit handedRoots http2 rootsInMemory proxyRoots"},
      {"7.88.1, Debian 12, Apple", kHeaders8141, threaded(0x075801), apple,
       "text quickExit ownRoots http2 nativeCA proxyRoots"},
      {"7.88.1, Debian 12, roots handed over", kHeaders8141, threaded(0x075801), handed,
       "text quickExit handedRoots http2 rootsInMemory proxyRoots"},
      {"8.7.1, macOS 15, roots handed over", kHeaders8141, threaded(0x080701), handed,
       "text quickExit handedRoots http2 rootsInMemory proxyRoots"},
      {"8.14.1, the static release, Apple", kHeaders8141, threaded(0x080e01), apple,
       "text quickExit ownRoots http2 nativeCA proxyRoots"},
  };
  for (const PlanCase& c : cases) {
    LibcurlBuild swapped = c.running;
    swapped.version = c.headers;
    EXPECT_EQ(describe(planFor(c.headers, c.running, c.kind)), c.plan) << c.name;
    EXPECT_EQ(describe(planFor(c.running.version, swapped, c.kind)), c.plan)
        << c.name << ", the versions swapped";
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
