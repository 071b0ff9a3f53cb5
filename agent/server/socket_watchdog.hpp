#pragma once

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace netcheck {

// The sockets one libcurl handle has open, learnt through its open and
// close callbacks, so that they can be cut from another thread. A TLS
// library may loop inside one call for as long as the peer keeps sending
// records it skips, and libcurl never regains control to check its limits;
// cutting the socket ends the stream under it, whatever the TLS library.
// Must outlive the handle: libcurl closes its sockets through it until the
// handle is cleaned up.
class SocketRegistry {
 public:
  SocketRegistry() = default;
  SocketRegistry(const SocketRegistry&) = delete;
  SocketRegistry& operator=(const SocketRegistry&) = delete;

  // Has `easy` open and close its sockets here. CURLE_OK, or the option
  // libcurl refused.
  CURLcode attach(CURL* easy);

  // shutdown(SHUT_RDWR) on every socket open now: the next read of each
  // sees the end of the stream, the next write fails. The descriptors stay
  // libcurl's, so none is closed here. Until admit(), no new socket is
  // opened either: libcurl cannot go on to another address past the limit.
  // How many sockets were cut.
  std::size_t cutAll();

  // Lets sockets be opened again, for the next exchange.
  void admit();

 private:
  static curl_socket_t open(void* registry, curlsocktype purpose, curl_sockaddr* address);
  static int close(void* registry, curl_socket_t socket);

  // Guards `open_`, and the closing of a socket, so that cutAll() never
  // touches a descriptor number after libcurl has given it back.
  std::mutex mutex_;
  std::vector<curl_socket_t> open_;
  bool cut_ = false;
};

// Cuts a registry's sockets when `limit` passes, or `connectLimit` (when
// not zero) before connected() is called, unless it is destroyed first: a
// thread that waits for the deadline or for the exchange to end, and is
// joined before the destructor returns. Admits new sockets to the registry
// as it starts.
class ExchangeWatchdog {
 public:
  // Starts the thread; throws std::system_error when it cannot.
  ExchangeWatchdog(SocketRegistry& sockets, std::chrono::milliseconds limit,
                   std::chrono::milliseconds connectLimit);
  ~ExchangeWatchdog();
  ExchangeWatchdog(const ExchangeWatchdog&) = delete;
  ExchangeWatchdog& operator=(const ExchangeWatchdog&) = delete;

  // The connection is set up: from now on only `limit` holds.
  void connected();

  // Whether a deadline passed with sockets open, and they were cut.
  bool fired();

 private:
  using Clock = std::chrono::steady_clock;

  // The deadline that holds now; called with `mutex_` held.
  Clock::time_point deadline() const;
  void watch(SocketRegistry& sockets);

  Clock::time_point end_;
  Clock::time_point connectBy_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool connected_ = false;
  bool fired_ = false;
  std::thread thread_;
};

}  // namespace netcheck
