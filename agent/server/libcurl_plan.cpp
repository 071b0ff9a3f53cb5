#include "agent/server/libcurl_plan.hpp"

namespace netcheck {

LibcurlPlan planFor(const LibcurlBuild& build) {
  LibcurlPlan plan;
  plan.protocols = build.version >= kLibcurlProtocolsText ? LibcurlPlan::Protocols::text
                                                          : LibcurlPlan::Protocols::bitMask;
  if (build.asyncResolver && build.aresResolver) {
    // c-ares ends its lookups at the limit, but first reads the resolver
    // configuration with no limit at all: a resolv.conf that never ends (a
    // FIFO) would hold the exchange for good.
    plan.lookup = LibcurlPlan::Lookup::ownBounded;
  } else if (build.asyncResolver && build.version >= kLibcurlQuickExit) {
    plan.lookup = LibcurlPlan::Lookup::libcurlQuickExit;
  } else {
    // A resolver thread that is joined at the limit, or a blocking lookup
    // that only a signal (which the program does not allow) would end.
    plan.lookup = LibcurlPlan::Lookup::ownBounded;
  }
  plan.http2 = build.http2;
  plan.nativeCA = build.version >= kLibcurlNativeCA;
  plan.rootsInMemory = build.version >= kLibcurlRootsInMemory;
  plan.proxyRoots = build.version >= kLibcurlProxyRoots;
  return plan;
}

}  // namespace netcheck
