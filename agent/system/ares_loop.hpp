#pragma once

#include <ares.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

// c-ares channels driven on the calling thread with poll(): ares_timeout and
// ares_process_fd, the sockets learnt from ARES_OPT_SOCK_STATE_CB (ares_fds,
// ares_getsock and ares_process are deprecated in newer c-ares). Whoever
// includes this links c-ares as well.

namespace netcheck {

// The sockets a channel wants watched, as it reports them. Made before the
// channel and outliving it: destroying the channel may still report.
class SocketWatch {
 public:
  // Sets ARES_OPT_SOCK_STATE_CB in `options` and `optmask`, so that the
  // channel made with them reports to this watch.
  void watch(ares_options& options, int& optmask);

  // The sockets with the events c-ares waits for, as poll() takes them.
  std::vector<pollfd> pollSet() const;

 private:
  // Called by c-ares, so it never throws: with no memory to note a socket,
  // the socket goes unwatched and its lookup runs into the deadline.
  static void onStateChange(void* data, ares_socket_t fd, int readable, int writable) noexcept;

  std::map<ares_socket_t, short> events_;
};

struct DestroyChannel {
  void operator()(ares_channeldata* channel) const { ares_destroy(channel); }
};
// A channel of ares_init_options, destroyed with ares_destroy. What its
// callbacks reach (the watch, the lookups) is declared before it, since
// destroying the channel may still call back.
using Channel = std::unique_ptr<ares_channeldata, DestroyChannel>;

// Drives `channel` until `done()` holds, waiting in poll() on the sockets of
// `watch` and for c-ares's own timeouts, never past `deadline`. When the
// deadline passes, or poll() fails other than by a signal, whatever is still
// open is cancelled (its callbacks run with ARES_ECANCELLED) and it returns.
// Returns whether the deadline cut the lookups short. Throws std::bad_alloc
// when there is no memory for the poll set.
bool runChannel(ares_channeldata* channel, const SocketWatch& watch,
                const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);

}  // namespace netcheck
