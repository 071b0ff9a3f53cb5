// Writes the run's limits (agent/base/limits.hpp), and the collection server's
// cap on an upload's body that the shipped nginx site repeats and the
// console's limits its test drives to, as one JSON object to the file named
// by its argument, for the end-to-end, deploy and console suites: times in
// seconds, sizes in bytes. The build runs it; the suites
// read the file and hold no number of their own.

#include <chrono>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "agent/base/limits.hpp"
#include "collector/base/limits.hpp"

namespace {

double seconds(std::chrono::milliseconds limit) {
  return std::chrono::duration<double>(limit).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: write_limits FILE\n";
    return 2;
  }
  using namespace netcheck;
  const nlohmann::ordered_json limits = {
      {"public_ip_seconds", seconds(kPublicIPTimeout)},
      {"upload_connect_seconds", seconds(kUploadConnectTimeout)},
      {"upload_seconds", seconds(kUploadTimeout)},
      {"routes_seconds", seconds(kRoutesTimeout)},
      {"probe_try_seconds", seconds(kProbeTryTimeout)},
      {"probe_tries", kProbeTries},
      {"probe_seconds", seconds(kProbeTimeout)},
      {"probe_hand_over_seconds", seconds(kProbeHandOver)},
      {"run_worst_case_seconds", seconds(kRunWorstCase)},
      {"input_line_bytes", kMaxInputLine},
      {"resolv_conf_bytes", kResolvConfMaxBytes},
      {"routes_output_bytes", kRoutesMaxOutput},
      {"response_body_bytes", kMaxResponseBody},
      {"trust_bundle_bytes", kMaxTrustBundle},
      {"trust_certificates", kMaxTrustCertificates},
      {"trust_directory_entries", kMaxTrustDirectoryEntries},
      {"trust_directory_file_bytes", kMaxTrustDirectoryFile},
      {"redirects", kMaxRedirects},
      {"nameservers", kMaxNameservers},
      {"interface_entries", kMaxInterfaceEntries},
      {"interface_addresses", kMaxInterfaceAddresses},
      {"collector_record_body_bytes", collector::kMaxRecordBody},
      {"collector_write_seconds", seconds(collector::kWriteTimeout)},
      {"console_form_body_bytes", collector::kMaxFormBodyBytes},
      {"console_workers", collector::kConsoleWorkers},
      {"console_queued_requests", collector::kMaxQueuedConsoleRequests},
      {"console_busy_retry_after_seconds", collector::kConsoleBusyRetryAfter.count()},
  };
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << limits.dump(2) << "\n";
  out.close();
  if (!out) {
    std::cerr << "write_limits: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
