/*
 * Runs c-ares lookups to their end on the calling thread. c-ares reports the sockets it needs
 * through onStateChange, which keeps them in a map; each round runChannel turns that map into a
 * poll() set, waits, and passes what is ready to ares_process_fd. That call can finish lookups and
 * change the map again, so the set is built afresh each round. The options must go through watch()
 * before the channel is made from them.
 */
#include "agent/system/ares_loop.hpp"

#include <sys/time.h>

#include <cerrno>

namespace netcheck {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so 1 s and 200 us gives 1001 ms. Rounded down, a wait of 200 us would become 0 and
// the loop would spin until the timer was due.
int pollTimeoutMs(const timeval& tv) {
  return static_cast<int>(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
}

timeval toTimeval(Clock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(us / 1000000);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>(us % 1000000);
  return tv;
}

}  // namespace

void SocketWatch::watch(ares_options& options, int& optmask) {
  options.sock_state_cb = &SocketWatch::onStateChange;
  options.sock_state_cb_data = this;
  optmask |= ARES_OPT_SOCK_STATE_CB;
}

std::vector<pollfd> SocketWatch::pollSet() const {
  std::vector<pollfd> fds;
  for (const auto& [fd, events] : events_)
    fds.push_back(pollfd{fd, events, 0});
  return fds;
}

void SocketWatch::onStateChange(void* data, ares_socket_t fd, int readable, int writable) noexcept {
  auto& events = static_cast<SocketWatch*>(data)->events_;
  try {
    // Wanting neither direction means c-ares is finished with the socket; an entry left behind
    // would have poll() watch a closed descriptor.
    if (!readable && !writable)
      events.erase(fd);
    else
      events[fd] = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
  } catch (...) {
    // No memory to watch the socket: the lookup runs into the deadline.
  }
}

bool runChannel(ares_channeldata* channel, const SocketWatch& watch,
                const std::function<bool()>& done, Clock::time_point deadline) {
  while (!done()) {
    const auto now = Clock::now();
    if (now >= deadline) {
      ares_cancel(channel);
      return true;
    }
    timeval maxWait = toTimeval(deadline - now);
    timeval wait{};
    // The sooner of the channel's next timer and the time left, so a retry is sent when due and
    // the deadline is still met.
    const timeval* next = ares_timeout(channel, &maxWait, &wait);
    std::vector<pollfd> fds = watch.pollSet();
    const int ready = poll(fds.data(), static_cast<nfds_t>(fds.size()), pollTimeoutMs(*next));
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      ares_cancel(channel);
      return false;
    }
    if (ready == 0) {
      // Nothing is ready, so only expired timers are handled: a query is sent again or given up.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (const pollfd& p : fds) {
      // Errors and hang-ups count as readable so that c-ares reads the socket and meets the
      // failure; ignored, they would make each poll() return at once.
      const bool readable = p.revents & (POLLIN | POLLERR | POLLHUP);
      const bool writable = p.revents & POLLOUT;
      if (readable || writable)
        ares_process_fd(channel, readable ? p.fd : ARES_SOCKET_BAD,
                        writable ? p.fd : ARES_SOCKET_BAD);
    }
  }
  return false;
}

}  // namespace netcheck
