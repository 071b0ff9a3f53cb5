#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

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
};

struct HttpResponse {
  // Set when no response came back: libcurl's own text for the failure.
  std::optional<std::string> error;
  long status = 0;
  // At most kMaxResponseBody bytes; the rest of a longer body is not read.
  std::string body;
};

// Response bodies are held in memory up to this size.
inline constexpr std::size_t kMaxResponseBody = std::size_t{1} << 20;

// One libcurl handle that carries every request of a run, so that they share
// a connection (and the loaded CA store) whenever the server keeps it open.
// TLS peer and host verification are always on; redirects are followed to
// https only; HTTP/2 is used when the server offers it; proxies come from the
// environment as libcurl reads them. Creating it loads nothing: libcurl and
// the CA store are set up by the first request.
class HttpSession {
 public:
  // `caFile` empty: trust the system's roots (on macOS also the Keychain,
  // where the libcurl build supports it). Otherwise trust only the PEM
  // roots in that file.
  explicit HttpSession(std::string caFile = {});
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Never throws.
  HttpResponse perform(const HttpRequest& request) noexcept;

 private:
  struct Handle;
  std::string caFile_;
  std::unique_ptr<Handle> handle_;
};

}  // namespace netcheck
