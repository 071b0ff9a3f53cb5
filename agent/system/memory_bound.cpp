#include "agent/system/memory_bound.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "agent/base/limits.hpp"
#include "agent/system/fallback_resolver.hpp"
#include "agent/system/regular_file.hpp"

#if defined(__linux__)
#include <pthread.h>
#include <sys/resource.h>
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NETCHECK_ADDRESS_SANITIZER 1
#endif
#elif defined(__SANITIZE_ADDRESS__)
#define NETCHECK_ADDRESS_SANITIZER 1
#endif

namespace netcheck {

std::optional<std::size_t> dataBytesFromStatus(std::string_view status) {
  constexpr std::string_view kField = "\nVmData:";
  const std::size_t at = status.find(kField);
  if (at == std::string_view::npos)
    return std::nullopt;
  std::string_view rest = status.substr(at + kField.size());
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  std::size_t kib = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
  if (error != std::errc() || end == rest.data() ||
      !std::string_view(end, static_cast<std::size_t>(rest.data() + rest.size() - end))
           .starts_with(" kB") ||
      kib > (static_cast<std::size_t>(-1) >> 10))
    return std::nullopt;
  return kib << 10;
}

#if defined(__linux__) && defined(__GLIBC__) && !defined(NETCHECK_ADDRESS_SANITIZER)
// Defined by lookup_interposer.cpp, which only the program links: there
// every lookup of the process leaves glibc's name service switch alone
// unless it reads its file safely. A weak reference, null in a binary
// (a test's) without it.
extern "C" bool netcheck_lookups_spare_nsswitch() noexcept __attribute__((weak));

namespace {

// glibc's name service switch stops the process (a failed assertion, then
// abort()) when an allocation fails while it reads its file, where every
// other reader gives up with an error. Without the program's own lookups
// the bound is set only while that file is read well within it.
bool lookupsKeepWithinBound() {
  return netcheck_lookups_spare_nsswitch != nullptr || nameServiceSwitchReadable();
}

}  // namespace
#endif

bool boundMemory() {
#if defined(__linux__) && !defined(NETCHECK_ADDRESS_SANITIZER)
#if defined(__GLIBC__)
  if (!lookupsKeepWithinBound())
    return false;
#endif
  const std::optional<std::string> status = readRegularFile("/proc/self/status", 16 << 10);
  const std::optional<std::size_t> data = status ? dataBytesFromStatus(*status) : std::nullopt;
  rlimit limit{};
  if (!data || *data > kMaxDataAtStart || ::getrlimit(RLIMIT_DATA, &limit) != 0)
    return false;
#if defined(__GLIBC__)
  // glibc gives each thread a stack as large as the main thread's limit
  // (8 MiB on most systems), all of it counted as data; the workers need
  // far less. musl's are as small as the program asks (the static
  // programs are linked with kWorkerStackBytes, release/build.sh).
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0)
    return false;
  const bool stacks = ::pthread_attr_setstacksize(&attributes, kWorkerStackBytes) == 0 &&
                      ::pthread_setattr_default_np(&attributes) == 0;
  (void)::pthread_attr_destroy(&attributes);
  if (!stacks)
    return false;
#endif
  rlim_t wanted = static_cast<rlim_t>(*data + kMaxDataGrowth);
  if (limit.rlim_max != RLIM_INFINITY)
    wanted = std::min(wanted, limit.rlim_max);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= wanted)
    return true;  // bound more tightly already
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_DATA, &limit) == 0;
#else
  return false;
#endif
}

}  // namespace netcheck
