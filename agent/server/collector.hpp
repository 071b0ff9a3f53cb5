#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/server/http_session.hpp"
#include "agent/server/libcurl_plan.hpp"
#include "agent/server/upload_outcome.hpp"
#include "common/client_data.hpp"

namespace netcheck {

struct CollectorOptions {
  // A PEM file of the only roots to trust, for tests that run their own
  // server. Empty (the program's setting): the system's trusted roots.
  std::string caFile;
  // How the session sets libcurl up, for tests of each way. Empty (the
  // program's setting): as planned for the running library.
  std::optional<LibcurlPlan> plan;
};

// The collection server's two exchanges. One object serves one run, so that
// both requests can share a connection; constructing it does no network or
// TLS work. Neither operation throws.
class Collector {
 public:
  explicit Collector(std::string baseURL);
  Collector(std::string baseURL, CollectorOptions options);

  // The public address the server reports, or the empty text. Bounded by
  // kPublicIPTimeout in all.
  std::string getPublicIP();

  // Posts the record as JSON and says how that ended. Bounded by
  // kUploadConnectTimeout for connecting and kUploadTimeout in all. A 200 is
  // a success as soon as its headers are in; its body is not read.
  UploadOutcome upload(const ClientData& data);

 private:
  std::string baseURL_;
  HttpSession session_;
};

// `baseURL` without its trailing "/" characters, followed by `path`.
std::string requestURL(std::string_view baseURL, std::string_view path);

}  // namespace netcheck
