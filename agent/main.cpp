#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "agent/build_config.hpp"
#include "agent/inventory/interfaces.hpp"
#include "agent/inventory/outbound.hpp"
#include "agent/inventory/routes.hpp"
#include "agent/probe/resolve.hpp"
#include "agent/run.hpp"
#include "agent/server/collector.hpp"
#include "agent/system/memory_bound.hpp"
#include "agent/version.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NETCHECK_LEAK_CHECK_AT_EXIT 1
#endif
#elif defined(__SANITIZE_ADDRESS__)
#define NETCHECK_LEAK_CHECK_AT_EXIT 1
#endif
#ifdef NETCHECK_LEAK_CHECK_AT_EXIT
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Ends the process with status 0 once its output is out, without the
// clean-ups of exit(): a worker left behind at its limit (the TLS library's
// start-up, a name lookup) may still be running in a library whose
// clean-up would free what it uses.
[[noreturn]] void leave() {
  std::cout.flush();
  (void)std::fflush(nullptr);
#ifdef NETCHECK_LEAK_CHECK_AT_EXIT
  // _Exit skips the sanitizer's own check at exit.
  __lsan_do_leak_check();
#endif
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away early must not end the run before the upload.
  std::signal(SIGPIPE, SIG_IGN);

  try {
    const char* const* args = argv;
    if (netcheck::isVersionRequest({args, static_cast<std::size_t>(argc)})) {
      std::cout << netcheck::renderVersion(netcheck::thisProgramsVersion()) << std::flush;
      leave();
    }
    // Before any worker starts: each one gets the smaller stack.
    (void)netcheck::boundMemory();
    {
      netcheck::Collector collector{std::string(netcheck::kServerBaseURL)};
      const netcheck::RunSteps steps{
          .getInterfacesInfo = netcheck::getInterfacesInfo,
          .getOutboundIP = netcheck::getOutboundIP,
          .getPublicIP = [&collector] { return collector.getPublicIP(); },
          .getRoutes = netcheck::getRoutes,
          .resolveDomainWithDNS = netcheck::resolveDomainWithDNS,
          .upload =
              [&collector](const netcheck::ClientData& data) { return collector.upload(data); },
      };
      netcheck::runSelfCheck(std::cin, std::cout, steps, netcheck::kProbeDomain);
      // The collector goes here, its connections with it: their sockets are
      // shut down first, so closing them reads nothing more from a peer.
    }
    leave();
  } catch (...) {
    // Every path ends with status 0 and nothing on standard error.
  }
  leave();
}
