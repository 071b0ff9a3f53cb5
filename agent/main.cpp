#include <csignal>
#include <cstddef>
#include <iostream>

#include "agent/build_config.hpp"
#include "agent/inventory/interfaces.hpp"
#include "agent/inventory/outbound.hpp"
#include "agent/inventory/routes.hpp"
#include "agent/probe/resolve.hpp"
#include "agent/run.hpp"
#include "agent/server/collector.hpp"
#include "agent/version.hpp"

int main(int argc, char** argv) {
  // A reader that goes away early must not end the run before the upload.
  std::signal(SIGPIPE, SIG_IGN);

  try {
    const char* const* args = argv;
    if (netcheck::isVersionRequest({args, static_cast<std::size_t>(argc)})) {
      std::cout << netcheck::renderVersion(netcheck::thisProgramsVersion()) << std::flush;
      return 0;
    }
    netcheck::Collector collector{std::string(netcheck::kServerBaseURL)};
    const netcheck::RunSteps steps{
        .getInterfacesInfo = netcheck::getInterfacesInfo,
        .getOutboundIP = netcheck::getOutboundIP,
        .getPublicIP = [&collector] { return collector.getPublicIP(); },
        .getRoutes = netcheck::getRoutes,
        .resolveDomainWithDNS = netcheck::resolveDomainWithDNS,
        .upload = [&collector](const netcheck::ClientData& data) { return collector.upload(data); },
    };
    netcheck::runSelfCheck(std::cin, std::cout, steps, netcheck::kProbeDomain);
  } catch (...) {
    // Every path ends with status 0 and nothing on standard error.
  }
  return 0;
}
