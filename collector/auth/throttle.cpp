/*
 * Turns a caller's address into the key its failures are counted under, and a count of failures
 * into a wait.
 */
#include "collector/auth/throttle.hpp"

#include <algorithm>
#include <optional>

#include "common/ip_address.hpp"

namespace netcheck::collector {

std::string throttleAddressKey(std::string_view address) {
  const std::optional<IPAddress> parsed = parseIPAddress(address);
  if (!parsed)
    return std::string(address.substr(0, kThrottleNameMaxBytes));
  if (const std::optional<IPv4Bytes> v4 = asIPv4(*parsed))
    return formatIPv4(*v4);
  IPv6Bytes network{};
  std::copy(parsed->bytes.begin(), parsed->bytes.begin() + 8, network.begin());
  return formatIPv6(network) + "/64";
}

std::chrono::seconds loginDelay(int failures) {
  if (failures < kFreeLoginFailures)
    return std::chrono::seconds::zero();
  // The fifth failure costs 1 s, the sixth 2 s, the fourteenth 512 s; the fifteenth would make
  // 1024 s and is cut to 900. Ending the loop at the cap keeps large counts from overflowing.
  std::chrono::seconds delay = kFirstLoginDelay;
  for (int i = kFreeLoginFailures; i < failures && delay < kMaxLoginDelay; ++i)
    delay *= 2;
  return std::min(delay, kMaxLoginDelay);
}

}  // namespace netcheck::collector
