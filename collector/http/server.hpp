#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "collector/base/caller.hpp"
#include "collector/base/limits.hpp"
#include "collector/base/listen.hpp"
#include "collector/store/store.hpp"

namespace netcheck::collector {

// How long the server waits for each part of an exchange.
struct ServerTimeouts {
  std::chrono::milliseconds header = kHeaderTimeout;
  std::chrono::milliseconds body = kBodyTimeout;
  std::chrono::milliseconds keepAlive = kKeepAliveTimeout;
  std::chrono::milliseconds write = kWriteTimeout;
  std::chrono::milliseconds shutdownGrace = kShutdownGrace;
};

struct ServerSettings {
  ListenAddress listen;
  TrustedProxies trustedProxies;
  std::size_t maxConnections = kDefaultMaxConnections;
  // Upload bodies held at once, in bytes, all connections together.
  std::size_t maxBodyBytesInFlight = kMaxBodyBytesInFlight;
  ServerTimeouts timeouts;
  // Threads serving connections; 0: one per CPU, at most kMaxServerThreads.
  unsigned threads = 0;
  // Each line's exit list file, exitListFiles[i] for kLines[i] (empty:
  // none), named on the console's record pages.
  std::array<std::string, 4> exitListFiles;
};

// The collection server: plain HTTP/1.1 behind a TLS-terminating proxy,
// answering GET /api/ip and POST /api/client_submit, and the operators'
// console under /admin/ (its requests answered on worker threads of their
// own, the exports streamed). Every refused request is logged as one line
// on standard error, without the request's content: no password, cookie or
// token.
class Server {
 public:
  struct Started {
    std::unique_ptr<Server> server;  // null on failure
    std::string error;               // one line, on failure
  };

  // Listens as `settings` say and serves on threads of its own until
  // stop(). `store` must outlive the server.
  static Started start(const ServerSettings& settings, Store& store);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The TCP port listened on (the one picked, for port 0); 0 on a Unix socket.
  std::uint16_t port() const;

  // Takes no more connections, lets the requests under way finish within
  // the shutdown grace, then cuts the rest; returns when the server's
  // threads have ended. Also waits for uploads the store still holds.
  void stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace netcheck::collector
