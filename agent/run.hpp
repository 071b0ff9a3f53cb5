#pragma once

#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/inventory/interfaces.hpp"
#include "agent/server/upload_outcome.hpp"
#include "common/client_data.hpp"

namespace netcheck {

// The collectors one run calls, in the order it calls them. main() wires the
// real ones; tests pass fixtures.
struct RunSteps {
  std::function<Inventory()> getInterfacesInfo;
  std::function<std::string()> getOutboundIP;
  std::function<std::string()> getPublicIP;
  std::function<std::string()> getRoutes;
  std::function<std::string(const std::string& domain, const std::string& dnsServer)>
      resolveDomainWithDNS;
  std::function<UploadOutcome(const ClientData& data)> upload;
};

// One whole self-check: banner, prompt, one line of `in`, collection, report,
// upload and its outcome. `out` is set to flush after every write
// (std::unitbuf), so each line reaches the reader before the run goes on.
// Never throws for a failed step; a failed write to `out` (a reader that
// went away) does not stop the run.
void runSelfCheck(std::istream& in, std::ostream& out, const RunSteps& steps,
                  std::string_view probeDomain);

// The school name from one input line, or "未知学校" when it is blank.
std::string schoolFromInput(std::string_view line);

// Every entry's nameservers in entry order, each once, empty texts dropped.
std::vector<std::string> uniqueNameservers(const std::vector<InterfaceDetails>& details);

// First nameserver of the entry named as the outbound interface, or empty
// when that entry is missing or has no nameserver, or no interface is named.
std::string probeNameserver(const std::vector<InterfaceDetails>& details,
                            const std::optional<OutboundInterface>& outbound);

// The record's and the report's outbound-interface text: "name (address)",
// "未知 (address)" when no interface carries the address, empty when it is
// unknown.
std::string outboundText(const std::optional<OutboundInterface>& outbound);

// The record's summary of the entries: "name|ip,ip|dns,dns;...".
std::string interfacesSummary(const std::vector<InterfaceDetails>& details);

// The line that tells the user how the upload ended.
std::string renderUploadOutcome(const UploadOutcome& outcome);

// The report printed after collection, from the empty line to the closing notice.
std::string renderReport(const ClientData& data, const std::vector<InterfaceDetails>& details,
                         std::string_view probeDomain);

}  // namespace netcheck
