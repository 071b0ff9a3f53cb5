#include "agent/server/socket_watchdog.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace netcheck {

CURLcode SocketRegistry::attach(CURL* easy) {
  // Both callbacks exist in every libcurl the program runs against (7.21.7 on).
  CURLcode code = curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &SocketRegistry::open);
  if (code == CURLE_OK) {
    code = curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
  }
  if (code == CURLE_OK) {
    code = curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &SocketRegistry::close);
  }
  if (code == CURLE_OK) {
    code = curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
  }
  return code;
}

std::size_t SocketRegistry::cutAll() {
  const std::lock_guard<std::mutex> lock(mutex_);
  cut_ = true;
  for (const curl_socket_t socket : open_) {
    (void)shutdown(socket, SHUT_RDWR);
  }
  return open_.size();
}

void SocketRegistry::admit() {
  const std::lock_guard<std::mutex> lock(mutex_);
  cut_ = false;
}

curl_socket_t SocketRegistry::open(void* registry, curlsocktype, curl_sockaddr* address) {
  auto* self = static_cast<SocketRegistry*>(registry);
  const std::lock_guard<std::mutex> lock(self->mutex_);
  if (self->cut_) {
    return CURL_SOCKET_BAD;
  }
  try {
    self->open_.reserve(self->open_.size() + 1);
  } catch (...) {
    return CURL_SOCKET_BAD;  // a socket that could not be cut is not opened
  }
  const curl_socket_t socket = ::socket(address->family, address->socktype, address->protocol);
  if (socket == CURL_SOCKET_BAD) {
    return CURL_SOCKET_BAD;
  }
  // No child process inherits the connection (there is no SOCK_CLOEXEC on
  // macOS; the lock keeps no other thread of this handle racing it).
  (void)fcntl(socket, F_SETFD, FD_CLOEXEC);
  self->open_.push_back(socket);
  return socket;
}

int SocketRegistry::close(void* registry, curl_socket_t socket) {
  auto* self = static_cast<SocketRegistry*>(registry);
  const std::lock_guard<std::mutex> lock(self->mutex_);
  std::erase(self->open_, socket);
  return ::close(socket);
}

ExchangeWatchdog::ExchangeWatchdog(SocketRegistry& sockets, std::chrono::milliseconds limit,
                                   std::chrono::milliseconds connectLimit) {
  const Clock::time_point start = Clock::now();
  end_ = start + limit;
  connectBy_ = connectLimit.count() > 0 ? std::min(end_, start + connectLimit) : end_;
  sockets.admit();
  thread_ = std::thread(&ExchangeWatchdog::watch, this, std::ref(sockets));
}

ExchangeWatchdog::~ExchangeWatchdog() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_one();
  thread_.join();
}

void ExchangeWatchdog::connected() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    connected_ = true;
  }
  changed_.notify_one();
}

bool ExchangeWatchdog::fired() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return fired_;
}

ExchangeWatchdog::Clock::time_point ExchangeWatchdog::deadline() const {
  return connected_ ? end_ : connectBy_;
}

void ExchangeWatchdog::watch(SocketRegistry& sockets) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // Woken by connected() too, which moves the deadline.
    const Clock::time_point until = deadline();
    if (changed_.wait_until(lock, until) == std::cv_status::timeout && !stopping_ &&
        Clock::now() >= deadline()) {
      fired_ = sockets.cutAll() > 0;
      return;
    }
  }
}

}  // namespace netcheck
