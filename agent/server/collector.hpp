#pragma once

#include <ostream>
#include <string>

#include "agent/client_data.hpp"

namespace netcheck {

// The collection server's two exchanges. One object serves one run, so that
// both requests can share a connection; constructing it does no network or
// TLS work.
class Collector {
 public:
  explicit Collector(std::string baseURL);

  // The public address the server reports, or the empty text.
  std::string getPublicIP();

  // Posts the record and writes the progress line and the outcome to `out`.
  void upload(const ClientData& data, std::ostream& out);

 private:
  std::string baseURL_;
};

}  // namespace netcheck
