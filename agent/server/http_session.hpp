#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "agent/base/limits.hpp"
#include "agent/server/libcurl_plan.hpp"

namespace netcheck {

// One HTTPS request. `body` and `contentType` are sent only with POST.
struct HttpRequest {
  enum class Method { get, post };

  Method method = Method::get;
  std::string url;
  std::string body;
  std::string contentType;
  // Limit on the whole exchange, redirects and body included.
  std::chrono::milliseconds timeout{0};
  // Limit on setting up each connection; zero leaves only `timeout`.
  std::chrono::milliseconds connectTimeout{0};
  // Whether the body of a final 200 answer is read. With `skip` the exchange
  // ends as soon as that answer's headers are in.
  enum class SuccessBody { read, skip };
  SuccessBody successBody = SuccessBody::read;
};

struct HttpResponse {
  // Set when no response came back: libcurl's own text for the failure.
  std::optional<std::string> error;
  long status = 0;
  // At most kMaxResponseBody bytes; the rest of a longer body is not read.
  std::string body;
  // Set when the final response's headers came but its body was cut short
  // (by the time limit, say): libcurl's text; `body` holds what was read.
  std::optional<std::string> bodyError;
};

// One libcurl handle that carries every request of a run, so that they share
// a connection (and the loaded CA store) whenever the server keeps it open.
// TLS peer and host verification are always on; redirects are followed to
// https only; HTTP/2 is used when the server offers it; proxies come from the
// environment as libcurl reads them. Each request's limits cover looking up
// the server's name, whatever the running libcurl's resolver (see
// LibcurlPlan), and whatever the server sends: at the limit a watchdog cuts
// the request's sockets under the TLS library, at the connect limit too
// where libcurl tells when a connection is up (7.80.0 on). Creating it loads
// nothing: libcurl and the CA store are set up by the first request, within
// its limit.
class HttpSession {
 public:
  // Sets libcurl up as `plan` says (thisProgramsPlan() for the running
  // library). `caFile` empty: trust the system's roots (on macOS also the
  // Keychain, where the libcurl build supports it). Otherwise trust only
  // the PEM roots in that file.
  HttpSession(LibcurlPlan plan, std::string caFile);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Never throws.
  HttpResponse perform(const HttpRequest& request) noexcept;

 private:
  struct Handle;
  LibcurlPlan plan_;
  std::string caFile_;
  std::unique_ptr<Handle> handle_;  // made by the first request
};

}  // namespace netcheck
