#include "agent/probe/stub_resolver.hpp"

#include <ares.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "agent/base/limits.hpp"
#include "agent/system/ares_loop.hpp"
#include "agent/system/worker.hpp"
#include "common/ip_address.hpp"

// The stub resolver is c-ares, used only through calls that c-ares 1.18
// (Debian 12) and current releases both offer without deprecation:
//   ares_library_init / ares_library_cleanup
//   ares_init_options       every setting below is passed explicitly, since
//                           defaults differ between versions
//   ares_set_servers_ports_csv  the one nameserver with port 53; 1.18's
//                           ares_set_servers_csv drops the port
//   ares_getaddrinfo / ares_freeaddrinfo  one lookup per family; parses the
//                           answers itself and, with ARES_AI_NOSORT, keeps
//                           them in the nameserver's order (ares_query with
//                           ares_parse_a_reply is deprecated in newer c-ares)
//   ares_timeout / ares_process_fd with poll(), sockets learnt from
//                           ARES_OPT_SOCK_STATE_CB (runChannel of
//                           agent/system/ares_loop.hpp)
//   ares_cancel / ares_destroy / ares_strerror

namespace netcheck {

namespace {

using Clock = std::chrono::steady_clock;

// Large enough for many addresses in one answer, small enough to avoid IP
// fragmentation (the usual EDNS payload size).
constexpr int kEdnsPayload = 1232;
constexpr const char* kNameserverPort = "53";

class AresLibrary {
 public:
  AresLibrary() : status_(ares_library_init(ARES_LIB_INIT_ALL)) {}
  ~AresLibrary() {
    if (status_ == ARES_SUCCESS)
      ares_library_cleanup();
  }
  AresLibrary(const AresLibrary&) = delete;
  AresLibrary& operator=(const AresLibrary&) = delete;

  int status() const { return status_; }

 private:
  int status_;
};

struct FreeAresAddrinfo {
  void operator()(ares_addrinfo* ai) const { ares_freeaddrinfo(ai); }
};

// One ares_getaddrinfo call and what it called back with.
struct FamilyLookup {
  explicit FamilyLookup(int addressFamily) : family(addressFamily) {}

  int family;         // AF_INET or AF_INET6
  bool done = false;  // c-ares has called back, with an answer or not
  int status = ARES_ECANCELLED;
  std::vector<IPAddress> answers;

  static void onDone(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
    const std::unique_ptr<ares_addrinfo, FreeAresAddrinfo> owned(result);
    auto* self = static_cast<FamilyLookup*>(arg);
    if (self->done)
      return;
    self->done = true;
    self->status = status;
    if (status != ARES_SUCCESS || result == nullptr)
      return;
    for (const ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
      if (const auto address = addressFromSockaddr(node->ai_addr))
        self->answers.push_back(*address);
    }
  }
};

// IPv4 first: the answers are shown in this order.
using FamilyLookups = std::array<FamilyLookup, 2>;

bool allDone(const FamilyLookups& lookups) {
  return std::all_of(lookups.begin(), lookups.end(),
                     [](const FamilyLookup& lookup) { return lookup.done; });
}

// The channel is given every setting it needs, so nothing of the system's
// resolver configuration may reach it, and its parsers never see those
// files: c-ares 1.18's resolv.conf parser reads before its buffer on a line
// that starts with a NUL byte (CVE-2024-25629).
//  - c-ares 1.18 reads no file at all once lookups, servers, sort list,
//    domains, ndots, timeout and tries are all given; LOCALDOMAIN and
//    RES_OPTIONS then have nothing left to set (rotation is given too).
//  - Later versions read the resolver configuration (and the name service
//    switch files, which no option can stop) regardless and let the options
//    override what they find: the resolver configuration is pointed at the
//    null device, and so is the hosts file where the version lets one name
//    it.
void keepAwayFromSystemFiles(ares_options& options, int& optmask) {
  static char nullDevice[] = "/dev/null";
  options.servers = nullptr;
  options.nservers = 0;  // the one nameserver is set after the channel is made
  optmask |= ARES_OPT_SERVERS;
  options.sortlist = nullptr;
  options.nsort = 0;
  optmask |= ARES_OPT_SORTLIST;
  options.ndots = 1;
  optmask |= ARES_OPT_NDOTS;
  optmask |= ARES_OPT_NOROTATE;
  options.resolvconf_path = nullDevice;
  optmask |= ARES_OPT_RESOLVCONF;
#if defined(ARES_OPT_HOSTS_FILE)
  options.hosts_path = nullDevice;
  optmask |= ARES_OPT_HOSTS_FILE;
#endif
}

Channel makeChannel(const StubResolverLimits& limits, SocketWatch& watch, int& status) {
  ares_options options{};
  int optmask = 0;
  // EDNS must be asked for: 1.18 sends none by default and newer versions
  // drop their default flags once any flag is given. IGNTC keeps a truncated
  // answer as it came instead of retrying over TCP; NOSEARCH and an empty
  // domain list keep the search list out.
  options.flags = ARES_FLAG_EDNS | ARES_FLAG_IGNTC | ARES_FLAG_NOSEARCH;
  optmask |= ARES_OPT_FLAGS;
  options.ednspsz = kEdnsPayload;
  optmask |= ARES_OPT_EDNSPSZ;
  options.timeout = static_cast<int>(limits.tryTimeout.count());
  optmask |= ARES_OPT_TIMEOUTMS;
  options.tries = limits.tries;
  optmask |= ARES_OPT_TRIES;
  options.domains = nullptr;
  options.ndomains = 0;
  optmask |= ARES_OPT_DOMAINS;
  // DNS only: the hosts file is not consulted.
  char lookups[] = "b";
  options.lookups = lookups;
  optmask |= ARES_OPT_LOOKUPS;
  keepAwayFromSystemFiles(options, optmask);
  watch.watch(options, optmask);

  ares_channeldata* raw = nullptr;
  status = ares_init_options(&raw, &options, optmask);
  Channel channel(raw);
  if (status != ARES_SUCCESS)
    return nullptr;
  return channel;
}

// "addr:53", or "[addr]:53" for an IPv6 address.
std::string nameserverText(const std::string& dnsServer) {
  if (dnsServer.find(':') == std::string::npos)
    return dnsServer + ":" + kNameserverPort;
  return "[" + dnsServer + "]:" + kNameserverPort;
}

// A server list may hold several entries separated by commas or spaces; the
// probe asks exactly one server.
bool isSingleServer(const std::string& dnsServer) {
  return !dnsServer.empty() && std::none_of(dnsServer.begin(), dnsServer.end(), [](char c) {
    return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
  });
}

// The error to show when neither family gave an address: the IPv4 lookup's,
// unless it only found that the name has no IPv4 address.
int failureStatus(int v4Status, int v6Status) {
  if (v4Status == ARES_SUCCESS || v4Status == ARES_ENODATA)
    return v6Status == ARES_SUCCESS ? v4Status : v6Status;
  return v4Status;
}

// The whole lookup, set-up included, on the calling thread; the lookups
// still open at `deadline` are cancelled.
StubLookup lookupUntil(const std::string& domain, const std::string& dnsServer,
                       const StubResolverLimits& limits, Clock::time_point deadline) {
  StubLookup result;
  const AresLibrary library;
  if (library.status() != ARES_SUCCESS) {
    result.error = ares_strerror(library.status());
    return result;
  }
  if (!isSingleServer(dnsServer)) {
    result.error = ares_strerror(ARES_EBADSTR);
    return result;
  }

  // Declared before the channel: destroying the channel may still call back.
  FamilyLookups lookups{FamilyLookup(AF_INET), FamilyLookup(AF_INET6)};
  SocketWatch watch;
  int status = ARES_SUCCESS;
  const Channel channel = makeChannel(limits, watch, status);
  if (!channel) {
    result.error = ares_strerror(status);
    return result;
  }
  status = ares_set_servers_ports_csv(channel.get(), nameserverText(dnsServer).c_str());
  if (status != ARES_SUCCESS) {
    result.error = ares_strerror(status);
    return result;
  }

  // Both families at once, each its own lookup, so that one family's
  // answers stand even when the other never comes.
  for (FamilyLookup& lookup : lookups) {
    ares_addrinfo_hints hints{};
    hints.ai_family = lookup.family;
    hints.ai_flags = ARES_AI_NOSORT;
    ares_getaddrinfo(channel.get(), domain.c_str(), nullptr, &hints, &FamilyLookup::onDone,
                     &lookup);
  }
  const auto done = [&lookups] { return allDone(lookups); };
  const bool timedOut = runChannel(channel.get(), watch, done, deadline);

  const auto& [v4, v6] = lookups;
  result.answers = v4.answers;
  result.answers.insert(result.answers.end(), v6.answers.begin(), v6.answers.end());
  if (!result.answers.empty())
    return result;
  // Lookups cancelled at our deadline are timeouts in c-ares's own words.
  const auto effective = [timedOut](int s) {
    return timedOut && s == ARES_ECANCELLED ? ARES_ETIMEOUT : s;
  };
  status = failureStatus(effective(v4.status), effective(v6.status));
  if (status != ARES_SUCCESS)
    result.error = ares_strerror(status);
  return result;
}

// What the worker of one stubLookup needs, copied for it.
struct StubJob {
  std::string domain;
  std::string dnsServer;
  StubResolverLimits limits;
  Clock::time_point deadline;
};

StubLookup runStubJob(const StubJob& job) {
  return lookupUntil(job.domain, job.dnsServer, job.limits, job.deadline);
}

// The failure text of a lookup whose worker did not finish.
std::string unfinishedLookup(WorkerEnd end) {
  switch (end) {
    case WorkerEnd::timedOut:
      return ares_strerror(ARES_ETIMEOUT);  // what a silent nameserver gives
    case WorkerEnd::threw:
      return std::strerror(ENOMEM);
    case WorkerEnd::finished:
    case WorkerEnd::notStarted:
      break;
  }
  return gai_strerror(EAI_SYSTEM);  // no thread to bound the lookup
}

}  // namespace

StubLookup stubLookup(const std::string& domain, const std::string& dnsServer,
                      const StubResolverLimits& limits) {
  // c-ares reads name service files while it makes a channel, whatever the
  // options (1.22 and later), and a file that never ends (a FIFO without a
  // writer) blocks it for good: set-up and lookup run on a worker that is
  // left behind at the limit. The worker owns copies of everything it uses.
  const auto deadline = Clock::now() + limits.lookupTimeout;
  WorkerOutcome<StubLookup> outcome = workWithin(
      &runStubJob,
      StubJob{.domain = domain, .dnsServer = dnsServer, .limits = limits, .deadline = deadline},
      limits.lookupTimeout + kProbeHandOver);
  if (outcome.end == WorkerEnd::finished) {
    return std::move(outcome.result);
  }
  StubLookup result;
  result.error = unfinishedLookup(outcome.end);
  return result;
}

}  // namespace netcheck
