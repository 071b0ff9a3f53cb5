/*
 * Answers getaddrinfo calls without the C library's resolver. lookUp checks the hints, turns the
 * service into a port and gathers addresses from a numeric host, from the wildcard or loopback
 * address when there is no host, or from c-ares. makeAddressList then expands each address into
 * one entry per matching socket kind. Lists made here, copyAddressList's included, consist of
 * Entry blocks from calloc, so they go back through freeAddressList and not freeaddrinfo.
 */
#include "agent/system/fallback_resolver.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/limits.hpp"
#include "agent/system/ares_loop.hpp"

namespace netcheck {

// True for a regular file within the size bound, symbolic links followed, or when there is no file
// at all; a stat() that fails for another reason counts as unreadable.
bool nameServiceSwitchReadable() {
  struct stat info {};
  if (::stat("/etc/nsswitch.conf", &info) != 0)
    return errno == ENOENT;  // glibc then reads nothing
  return S_ISREG(info.st_mode) && static_cast<std::size_t>(info.st_size) <= kNsswitchConfMaxBytes;
}

// Takes decimal numbers only and looks up no service names: "443" gives port 443, "70000" gives
// EAI_SERVICE, and "http" gives EAI_SERVICE, or EAI_NONAME under AI_NUMERICSERV. A null service
// keeps the default result.
ServicePort servicePort(const char* service, int flags) {
  ServicePort result;
  if (service == nullptr)
    return result;
  const std::string_view text(service);
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty())
    return result;  // glibc reads an empty service as port 0 too
  // The number must span the whole text, so "80x" is treated as a name below, as is a number too
  // large for unsigned long.
  if (error == std::errc() && end == text.data() + text.size()) {
    if (value > 0xffff)
      result.error = EAI_SERVICE;
    else
      result.port = static_cast<std::uint16_t>(value);
    return result;
  }
  result.error = (flags & AI_NUMERICSERV) != 0 ? EAI_NONAME : EAI_SERVICE;
  return result;
}

namespace {

// One entry of a list: the entry and its address in one block, the entry
// first, so the entry's address is the block's.
struct Entry {
  addrinfo info;
  sockaddr_storage address;
};

struct SocketKind {
  int socktype;
  int protocol;
};
// The order here is the order of the entries made for each address.
constexpr SocketKind kSocketKinds[] = {
    {SOCK_STREAM, IPPROTO_TCP}, {SOCK_DGRAM, IPPROTO_UDP}, {SOCK_RAW, 0}};

// An explicit socket type decides alone. Otherwise the protocol filters, and raw is offered only
// with neither service nor protocol: service "80" without further hints yields stream and
// datagram, while IPPROTO_UDP yields datagram alone.
bool listed(const SocketKind& kind, const ListShape& shape) {
  if (shape.socktype != 0)
    return kind.socktype == shape.socktype;
  if (kind.socktype == SOCK_RAW)
    return !shape.hasService && shape.protocol == 0;
  return shape.protocol == 0 || shape.protocol == kind.protocol;
}

void setPort(sockaddr_storage& address, std::uint16_t port) {
  if (address.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in&>(address).sin_port = htons(port);
  else if (address.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(port);
}

// Zeroed memory matters: a null ai_next ends the list, and a null ai_canonname can be passed to
// free().
Entry* newEntry() noexcept {
  return static_cast<Entry*>(std::calloc(1, sizeof(Entry)));
}

// Sets the first entry's canonical name; false when there is no memory.
bool nameHead(addrinfo* head, const char* name) noexcept {
  if (name == nullptr)
    return true;
  head->ai_canonname = ::strdup(name);
  return head->ai_canonname != nullptr;
}

}  // namespace

// Entries are grouped by address: two addresses with a service and no type or protocol give four,
// stream and datagram of the first, then of the second. `*list` is set only once the list is
// complete, so it stays null on every error.
int makeAddressList(std::span<const FoundAddress> found, const ListShape& shape,
                    const char* canonicalName, addrinfo** list) noexcept {
  *list = nullptr;
  addrinfo* head = nullptr;
  // Points at the link to fill next, which appends in order without walking the list.
  addrinfo** tail = &head;
  for (const FoundAddress& one : found) {
    // Length 0 marks an absent address; a longer one than the storage would overrun the copy
    // below.
    if (one.length == 0 || one.length > sizeof(sockaddr_storage))
      continue;
    for (const SocketKind& kind : kSocketKinds) {
      if (!listed(kind, shape))
        continue;
      Entry* entry = newEntry();
      if (entry == nullptr) {
        freeAddressList(head);
        return EAI_MEMORY;
      }
      std::memcpy(&entry->address, &one.address, one.length);
      setPort(entry->address, kind.socktype == SOCK_RAW ? 0 : shape.port);
      entry->info.ai_family = one.address.ss_family;
      entry->info.ai_socktype = kind.socktype;
      // The caller's protocol wins over the table's, so SOCK_RAW with IPPROTO_ICMP keeps ICMP
      // instead of 0.
      entry->info.ai_protocol = shape.protocol != 0 ? shape.protocol : kind.protocol;
      entry->info.ai_addrlen = one.length;
      entry->info.ai_addr = reinterpret_cast<sockaddr*>(&entry->address);
      *tail = &entry->info;
      tail = &entry->info.ai_next;
    }
  }
  // No usable address or no matching socket kind. Past this point there is a first entry to carry
  // the canonical name.
  if (head == nullptr)
    return EAI_NONAME;
  if ((shape.flags & AI_CANONNAME) != 0 && !nameHead(head, canonicalName)) {
    freeAddressList(head);
    return EAI_MEMORY;
  }
  *list = head;
  return 0;
}

// Rebuilds a list in this file's own layout, so that freeAddressList can release it whoever made
// the original. An empty source succeeds with a null list.
int copyAddressList(const addrinfo* from, addrinfo** list) noexcept {
  *list = nullptr;
  addrinfo* head = nullptr;
  addrinfo** tail = &head;
  for (const addrinfo* ai = from; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(sockaddr_storage))
      continue;  // no family glibc returns
    Entry* entry = newEntry();
    // The new entry is not linked yet, so it is freed apart from the list. Only the first copied
    // entry is given a canonical name.
    if (entry == nullptr || (head == nullptr && !nameHead(&entry->info, ai->ai_canonname))) {
      std::free(entry);
      freeAddressList(head);
      return EAI_MEMORY;
    }
    std::memcpy(&entry->address, ai->ai_addr, ai->ai_addrlen);
    entry->info.ai_flags = ai->ai_flags;
    entry->info.ai_family = ai->ai_family;
    entry->info.ai_socktype = ai->ai_socktype;
    entry->info.ai_protocol = ai->ai_protocol;
    entry->info.ai_addrlen = ai->ai_addrlen;
    entry->info.ai_addr = reinterpret_cast<sockaddr*>(&entry->address);
    *tail = &entry->info;
    tail = &entry->info.ai_next;
  }
  *list = head;
  return 0;
}

void freeAddressList(addrinfo* list) noexcept {
  while (list != nullptr) {
    // Read before the block holding it is freed.
    addrinfo* next = list->ai_next;
    std::free(list->ai_canonname);
    std::free(list);  // the entry's block (Entry)
    list = next;
  }
}

namespace {

using Clock = std::chrono::steady_clock;

// Made once and never cleaned up: a lookup left behind at an exchange's
// limit may still be running as the program ends.
int aresLibraryStatus() {
  // A static local is initialised once even when threads race here; later calls get the same
  // status.
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  return status;
}

// The one ares_getaddrinfo call of a lookup and what it called back with.
struct NameLookup {
  bool done = false;
  // Stands if the callback never runs, so such a lookup ends as EAI_AGAIN and not as a success.
  int status = ARES_ECANCELLED;
  std::vector<FoundAddress> found;
  std::string canonicalName;

  // c-ares calls this from C code, so no exception may leave it: running out of memory becomes a
  // status instead. The result belongs to this callback and is freed whether or not take()
  // succeeds.
  static void onDone(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
    auto* self = static_cast<NameLookup*>(arg);
    self->done = true;
    self->status = status;
    if (result == nullptr)
      return;
    try {
      if (status == ARES_SUCCESS)
        self->take(*result);
    } catch (...) {
      self->status = ARES_ENOMEM;
    }
    ares_freeaddrinfo(result);
  }

  // Copies everything it keeps, because onDone frees the result straight afterwards.
  void take(const ares_addrinfo& result) {
    for (const ares_addrinfo_node* node = result.nodes; node != nullptr; node = node->ai_next) {
      if ((node->ai_family != AF_INET && node->ai_family != AF_INET6) || node->ai_addr == nullptr ||
          node->ai_addrlen > sizeof(sockaddr_storage))
        continue;
      FoundAddress one;
      std::memcpy(&one.address, node->ai_addr, node->ai_addrlen);
      one.length = node->ai_addrlen;
      found.push_back(one);
    }
    // The end of the alias chain is the canonical name.
    const char* name = result.name;
    for (const ares_addrinfo_cname* alias = result.cnames; alias != nullptr; alias = alias->next)
      name = alias->name != nullptr ? alias->name : name;
    if (name != nullptr)
      canonicalName = name;
  }
};

// Keeps "no such name or address" apart from failures that may pass: timeouts, refusals and server
// failures become EAI_AGAIN, which tells the caller that a later try may work.
int eaiFromAres(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_EBADNAME:
      return EAI_NONAME;
    case ARES_ENOMEM:
      return EAI_MEMORY;
    case ARES_ETIMEOUT:
    case ARES_ECANCELLED:  // the deadline passed
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL:
      return EAI_AGAIN;
    default:
      return EAI_FAIL;
  }
}

// A name through c-ares: the hosts file, then the nameservers. Given the
// lookup order, c-ares 1.18 reads the resolver file and, for the lookup,
// the hosts file, and no name service file.
int lookUpName(const char* node, int family, const ListShape& shape, addrinfo** list) {
  if (aresLibraryStatus() != ARES_SUCCESS)
    return EAI_FAIL;
  // Taken before the channel is made, so the time spent reading the configuration counts against
  // the limit.
  const auto deadline = Clock::now() + kFallbackLookupLimit;
  // Declared before the channel: destroying the channel may still call back.
  NameLookup lookup;
  SocketWatch watch;
  ares_options options{};
  int optmask = 0;
  // A writable array, since the options field is a plain char pointer.
  char lookups[] = "fb";
  options.lookups = lookups;
  optmask |= ARES_OPT_LOOKUPS;
  watch.watch(options, optmask);
  ares_channeldata* raw = nullptr;
  const int status = ares_init_options(&raw, &options, optmask);
  // Owns the channel before the status is checked; when none was made the pointer is null and
  // nothing is destroyed.
  const Channel channel(raw);
  if (status != ARES_SUCCESS)
    return eaiFromAres(status);

  ares_addrinfo_hints hints{};
  hints.ai_family = family;
  // The callback may run before this returns, for instance on a hosts file match; runChannel tests
  // done() before it first waits.
  ares_getaddrinfo(channel.get(), node, nullptr, &hints, &NameLookup::onDone, &lookup);
  const auto done = [&lookup] { return lookup.done; };
  // The return value is not needed: cancelled lookups call back with ARES_ECANCELLED, which the
  // status check below turns into EAI_AGAIN.
  runChannel(channel.get(), watch, done, deadline);
  if (lookup.status != ARES_SUCCESS)
    return eaiFromAres(lookup.status);
  return makeAddressList(lookup.found, shape,
                         lookup.canonicalName.empty() ? node : lookup.canonicalName.c_str(), list);
}

template <typename SocketAddress>
FoundAddress found(const SocketAddress& address) {
  FoundAddress one;
  std::memcpy(&one.address, &address, sizeof address);
  one.length = sizeof address;
  return one;
}

// Takes host byte order, the order of INADDR_ANY and INADDR_LOOPBACK, and stores network order.
FoundAddress ipv4(in_addr_t address) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(address);
  return found(in);
}

FoundAddress ipv6(const in6_addr& address) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_addr = address;
  return found(in6);
}

// A numeric host of either family (an address of length 0 when the text is
// none), and whether the family asked for takes it.
struct Literal {
  FoundAddress address;
  bool familyMatches = false;
};

// A literal of the wrong family still returns its address, so the caller can tell "::1" asked for
// as AF_INET from text that is no address. AF_UNSPEC takes both families.
Literal literal(const char* node, int family) {
  Literal result;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, node, &v4) == 1) {
    result.address = ipv4(ntohl(v4.s_addr));
    result.familyMatches = family != AF_INET6;
  } else if (::inet_pton(AF_INET6, node, &v6) == 1) {
    result.address = ipv6(v6);
    result.familyMatches = family != AF_INET;
  }
  return result;
}

// Hints and service are checked before the host, so a call with bad arguments fails without any
// network traffic.
int lookUp(const char* node, const char* service, const addrinfo& hints, addrinfo** list) {
  const int family = hints.ai_family;
  if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6)
    return EAI_FAMILY;
  if (node == nullptr && service == nullptr)
    return EAI_NONAME;
  if (node == nullptr && (hints.ai_flags & AI_CANONNAME) != 0)
    return EAI_BADFLAGS;
  const ServicePort port = servicePort(service, hints.ai_flags);
  if (port.error != 0)
    return port.error;
  const ListShape shape{.flags = hints.ai_flags,
                        .socktype = hints.ai_socktype,
                        .protocol = hints.ai_protocol,
                        .port = port.port,
                        .hasService = service != nullptr};
  if (node == nullptr) {
    // No host: the wildcard address to bind, or the loopback one to reach.
    const bool passive = (hints.ai_flags & AI_PASSIVE) != 0;
    std::vector<FoundAddress> local;
    if (family != AF_INET)
      local.push_back(ipv6(passive ? in6addr_any : in6addr_loopback));
    if (family != AF_INET6)
      local.push_back(ipv4(passive ? INADDR_ANY : INADDR_LOOPBACK));
    return makeAddressList(local, shape, nullptr, list);
  }
  // Tried before c-ares, so numeric hosts need no nameserver and no channel.
  const Literal numeric = literal(node, family);
  if (numeric.address.length != 0) {
#if defined(EAI_ADDRFAMILY)
    if (!numeric.familyMatches)
      return EAI_ADDRFAMILY;
#else
    if (!numeric.familyMatches)
      return EAI_NONAME;
#endif
    return makeAddressList({&numeric.address, 1}, shape, node, list);
  }
  // The host is not numeric here, and this flag forbids looking it up.
  if ((hints.ai_flags & AI_NUMERICHOST) != 0)
    return EAI_NONAME;
  return lookUpName(node, family, shape, list);
}

}  // namespace

// The noexcept boundary: a failed allocation in the vectors, strings or poll set below arrives
// here as an exception and leaves as EAI_MEMORY, with `*list` still null. Null hints act as
// all-zero ones. A returned list is the caller's to free with freeAddressList.
int fallbackGetaddrinfo(const char* node, const char* service, const addrinfo* hints,
                        addrinfo** list) noexcept {
  if (list == nullptr)
    return EAI_FAIL;
  *list = nullptr;
  const addrinfo none{};
  try {
    return lookUp(node, service, hints != nullptr ? *hints : none, list);
  } catch (...) {
    return EAI_MEMORY;
  }
}

}  // namespace netcheck
