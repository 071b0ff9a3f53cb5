#pragma once

// Failed logins slowed, per account name and per caller address (by
// throttleAddressKey): after
// kFreeLoginFailures failures in a row each further attempt waits, the
// wait doubling from kFirstLoginDelay up to kMaxLoginDelay. Pure state with
// the time handed in; one per server, used under the server's lock.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace netcheck::collector {

using ThrottleClock = std::chrono::steady_clock;

inline constexpr int kFreeLoginFailures = 5;
inline constexpr std::chrono::seconds kFirstLoginDelay{1};
inline constexpr std::chrono::seconds kMaxLoginDelay{15 * 60};
// Failures this long past are forgotten.
inline constexpr std::chrono::hours kLoginFailureMemory{24};
// The most account names and addresses remembered each; past that the
// longest-quiet one is forgotten first.
inline constexpr std::size_t kThrottleEntriesMax = 100'000;
// Account names longer than this are counted by their first bytes.
inline constexpr std::size_t kThrottleNameMaxBytes = 256;

// The wait before the next attempt after `failures` failures in a row.
std::chrono::seconds loginDelay(int failures);

// What failures from `address` are counted under: an IPv4 address (an
// IPv4-mapped one too) alone, an IPv6 address by its /64, the network one
// host is given, so that a host cannot step past the count; any other text
// as it is, cut to kThrottleNameMaxBytes.
std::string throttleAddressKey(std::string_view address);

class LoginThrottle {
 public:
  // How long a login as `account` from `address` must wait yet before its
  // password is checked; zero: check it now. An attempt refused for this is
  // no failure of its own.
  std::chrono::seconds wait(std::string_view account, std::string_view address,
                            ThrottleClock::time_point now) const;

  // A wrong password (or a name with no account: the same, so that names
  // cannot be probed).
  void failed(std::string_view account, std::string_view address, ThrottleClock::time_point now);

  // A login that succeeded: the account's failures are forgotten; the
  // address's are not, or one good account would open a way to guess at
  // the others.
  void succeeded(std::string_view account);

 private:
  struct Failures {
    int count = 0;
    ThrottleClock::time_point last;
  };
  using Table = std::unordered_map<std::string, Failures>;

  static std::chrono::seconds waitIn(const Table& table, const std::string& key,
                                     ThrottleClock::time_point now);
  static void count(Table& table, const std::string& key, ThrottleClock::time_point now);

  Table accounts_;
  Table addresses_;
};

}  // namespace netcheck::collector
