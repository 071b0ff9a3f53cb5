#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace netcheck {

// Whether glibc's name service switch may read /etc/nsswitch.conf: the file
// is absent, or a regular file of at most kNsswitchConfMaxBytes. glibc
// stops the process (a failed assertion, then abort()) when an allocation
// fails while it reads that file, so a file that could outgrow the memory
// bound must not reach it.
bool nameServiceSwitchReadable();

// The port of a getaddrinfo service, read as a decimal number only: a
// service name would be looked up in the services database, through the
// name service switch. No service is port 0. `error` is EAI_SERVICE for a
// name or a number past 65535 (EAI_NONAME with AI_NUMERICSERV, as glibc).
struct ServicePort {
  int error = 0;
  std::uint16_t port = 0;
};
ServicePort servicePort(const char* service, int flags);

// One address a lookup found: AF_INET or AF_INET6, its port not yet set.
struct FoundAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// What shapes the list: the hints' flags, family, socket type and protocol,
// the port, and whether a service was given (raw sockets have no port).
struct ListShape {
  int flags = 0;
  int socktype = 0;
  int protocol = 0;
  std::uint16_t port = 0;
  bool hasService = false;
};

// A getaddrinfo list of `found` in that order: one entry per address and
// socket type (the hints' type, or stream, datagram and, without a
// service, raw, as glibc gives), each with `port`; the first entry holds
// `canonicalName` when AI_CANONNAME is asked for. Every entry is one
// malloc()ed block and the name another, as freeAddressList frees them.
// 0, EAI_NONAME when nothing matches, or EAI_MEMORY.
int makeAddressList(std::span<const FoundAddress> found, const ListShape& shape,
                    const char* canonicalName, addrinfo** list) noexcept;

// A copy of a list another resolver made, made as makeAddressList makes
// its lists. 0 or EAI_MEMORY.
int copyAddressList(const addrinfo* from, addrinfo** list) noexcept;

// Frees a list of makeAddressList or copyAddressList.
void freeAddressList(addrinfo* list) noexcept;

// getaddrinfo's contract, answered without the name service switch: a
// numeric host at once; a name from the hosts file, then from the
// nameservers and search list of the resolver file, with c-ares told the
// lookup order so that it reads no name service file. Service names are
// not looked up (servicePort). Both families, AI_PASSIVE, AI_NUMERICHOST,
// AI_NUMERICSERV and AI_CANONNAME as glibc has them; AI_ADDRCONFIG,
// AI_V4MAPPED and AI_ALL are not applied. A lookup ends within
// kFallbackLookupLimit (EAI_AGAIN past it). Thread-safe: every call has a
// channel of its own. The list is freed with freeAddressList.
int fallbackGetaddrinfo(const char* node, const char* service, const addrinfo* hints,
                        addrinfo** list) noexcept;

}  // namespace netcheck
