#include "agent/server/libcurl_plan.hpp"

#include <curl/curl.h>

#include <algorithm>

namespace netcheck {

LibcurlPlan planFor(unsigned headerVersion, const LibcurlBuild& running, LibcurlKind kind) {
  // What both the headers and the running library have.
  const unsigned version = std::min(headerVersion, running.version);
  LibcurlPlan plan;
  plan.protocols = version >= kLibcurlProtocolsText ? LibcurlPlan::Protocols::text
                                                    : LibcurlPlan::Protocols::bitMask;
  if (running.asyncResolver && running.aresResolver) {
    // c-ares ends its lookups at the limit, but first reads the resolver
    // configuration with no limit at all: a resolv.conf that never ends (a
    // FIFO) would hold the exchange for good.
    plan.lookup = LibcurlPlan::Lookup::ownBounded;
  } else if (running.asyncResolver && version >= kLibcurlQuickExit) {
    plan.lookup = LibcurlPlan::Lookup::libcurlQuickExit;
  } else {
    // A resolver thread that is joined at the limit, or a blocking lookup
    // that only a signal (which the program does not allow) would end.
    plan.lookup = LibcurlPlan::Lookup::ownBounded;
  }
  plan.http2 = running.http2;
  plan.systemRoots = kind == LibcurlKind::appleSystem ? LibcurlPlan::SystemRoots::libcurlOwn
                                                      : LibcurlPlan::SystemRoots::handedOver;
  plan.nativeCA =
      plan.systemRoots == LibcurlPlan::SystemRoots::libcurlOwn && version >= kLibcurlNativeCA;
  plan.rootsInMemory =
      plan.systemRoots == LibcurlPlan::SystemRoots::handedOver && version >= kLibcurlRootsInMemory;
  plan.proxyRoots = version >= kLibcurlProxyRoots;
  plan.libcurlVersion = running.version;
  return plan;
}

LibcurlPlan withoutQuickExit(LibcurlPlan plan) {
  if (plan.lookup == LibcurlPlan::Lookup::libcurlQuickExit) {
    plan.lookup = LibcurlPlan::Lookup::ownBounded;
  }
  return plan;
}

LibcurlBuild runningLibcurl() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  LibcurlBuild build;
  build.version = info->version_num;
  build.http2 = (info->features & CURL_VERSION_HTTP2) != 0;
  build.asyncResolver = (info->features & CURL_VERSION_ASYNCHDNS) != 0;
  build.aresResolver = info->age >= CURLVERSION_SECOND && info->ares != nullptr;
  return build;
}

LibcurlPlan thisProgramsPlan() {
  return planFor(LIBCURL_VERSION_NUM, runningLibcurl(), kThisLibcurlKind);
}

}  // namespace netcheck
