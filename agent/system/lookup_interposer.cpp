// The program's own getaddrinfo and freeaddrinfo, linked into the program
// alone. Defined in the executable, they take the place of glibc's for
// every caller in the process: libcurl's resolver thread, the TLS library
// and systemHostLookup. (The linker puts them in the program's dynamic
// symbol table because libcurl and the TLS library, linked with it, call
// them.)
//
// Why: glibc aborts the process when an allocation fails while it reads
// /etc/nsswitch.conf (getline's ENOMEM trips an assertion in its reader), so
// the memory bound (memory_bound.hpp) could not be set while that file was
// anything but a small regular file, and a lookup left behind reading one
// that never ends grew the process without limit. Here each lookup looks at
// the file first: while glibc can read it within the bound the lookup is
// glibc's, name service modules and all; otherwise glibc never sees the
// lookup (nor the file) and c-ares answers from the hosts file and the
// resolver file's nameservers (fallbackGetaddrinfo), so the bound holds
// whatever the file is. Every list handed out is made by this program's
// allocator (glibc's lists are copied), so freeaddrinfo has one kind to
// free.
//
// Only with glibc, linked dynamically, and not in a sanitized build: the
// sanitizers intercept getaddrinfo themselves, and such a build sets no
// memory bound.

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define NETCHECK_SANITIZED_LOOKUPS 1
#endif
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NETCHECK_SANITIZED_LOOKUPS 1
#endif

#include <netdb.h>

#if defined(__linux__) && defined(__GLIBC__) && !defined(NETCHECK_SANITIZED_LOOKUPS)
#include <dlfcn.h>

#include "agent/system/fallback_resolver.hpp"

namespace {

using Getaddrinfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
using Freeaddrinfo = void (*)(addrinfo*);

template <typename Function>
Function glibcs(const char* name) noexcept {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// Read by boundMemory (memory_bound.cpp): no lookup of this program lets
// glibc read the name service switch file unless it is safe to.
extern "C" bool netcheck_lookups_spare_nsswitch() noexcept {
  return true;
}

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** list) {
  if (list == nullptr)
    return EAI_FAIL;
  *list = nullptr;
  if (!netcheck::nameServiceSwitchReadable())
    return netcheck::fallbackGetaddrinfo(node, service, hints, list);
  static const Getaddrinfo lookUp = glibcs<Getaddrinfo>("getaddrinfo");
  static const Freeaddrinfo release = glibcs<Freeaddrinfo>("freeaddrinfo");
  if (lookUp == nullptr || release == nullptr)
    return netcheck::fallbackGetaddrinfo(node, service, hints, list);
  addrinfo* found = nullptr;
  const int status = lookUp(node, service, hints, &found);
  if (status != 0)
    return status;
  const int copied = netcheck::copyAddressList(found, list);
  release(found);
  return copied;
}

extern "C" void freeaddrinfo(addrinfo* list) noexcept {
  netcheck::freeAddressList(list);
}

#endif
