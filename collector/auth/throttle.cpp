#include "collector/auth/throttle.hpp"

#include <algorithm>
#include <optional>

#include "common/ip_address.hpp"

namespace netcheck::collector {

namespace {

std::string accountKey(std::string_view account) {
  return std::string(account.substr(0, kThrottleNameMaxBytes));
}

}  // namespace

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
  std::chrono::seconds delay = kFirstLoginDelay;
  for (int i = kFreeLoginFailures; i < failures && delay < kMaxLoginDelay; ++i)
    delay *= 2;
  return std::min(delay, kMaxLoginDelay);
}

std::chrono::seconds LoginThrottle::wait(std::string_view account, std::string_view address,
                                         ThrottleClock::time_point now) const {
  return std::max(waitIn(accounts_, accountKey(account), now),
                  waitIn(addresses_, throttleAddressKey(address), now));
}

void LoginThrottle::failed(std::string_view account, std::string_view address,
                           ThrottleClock::time_point now) {
  count(accounts_, accountKey(account), now);
  count(addresses_, throttleAddressKey(address), now);
}

void LoginThrottle::succeeded(std::string_view account) {
  accounts_.erase(accountKey(account));
}

std::chrono::seconds LoginThrottle::waitIn(const Table& table, const std::string& key,
                                           ThrottleClock::time_point now) {
  const auto found = table.find(key);
  if (found == table.end() || now - found->second.last >= kLoginFailureMemory)
    return std::chrono::seconds::zero();
  const ThrottleClock::time_point until = found->second.last + loginDelay(found->second.count);
  if (until <= now)
    return std::chrono::seconds::zero();
  // Rounded up: a wait of a fraction of a second is still a wait.
  return std::chrono::ceil<std::chrono::seconds>(until - now);
}

void LoginThrottle::count(Table& table, const std::string& key, ThrottleClock::time_point now) {
  auto found = table.find(key);
  if (found == table.end() && table.size() >= kThrottleEntriesMax) {
    std::erase_if(
        table, [&](const auto& entry) { return now - entry.second.last >= kLoginFailureMemory; });
    if (table.size() >= kThrottleEntriesMax)
      table.erase(std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
        return a.second.last < b.second.last;
      }));
  }
  Failures& failures = table[key];
  if (failures.count > 0 && now - failures.last >= kLoginFailureMemory)
    failures.count = 0;
  ++failures.count;
  failures.last = now;
}

}  // namespace netcheck::collector
