#pragma once

// Failed logins slowed, per account name and per caller address (by
// throttleAddressKey): after kFreeLoginFailures failures in a row each
// further attempt waits, the wait doubling from kFirstLoginDelay up to
// kMaxLoginDelay. The counts live in the store, shared by every collector
// on one database; these are the rules the console applies to them.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace netcheck::collector {

inline constexpr int kFreeLoginFailures = 5;
inline constexpr std::chrono::seconds kFirstLoginDelay{1};
inline constexpr std::chrono::seconds kMaxLoginDelay{15 * 60};
// Failures this long past are forgotten.
inline constexpr std::chrono::hours kLoginFailureMemory{24};
// Account names longer than this are counted by their first bytes.
inline constexpr std::size_t kThrottleNameMaxBytes = 256;

// The wait before the next attempt after `failures` failures in a row.
std::chrono::seconds loginDelay(int failures);

// What failures from `address` are counted under: an IPv4 address (an
// IPv4-mapped one too) alone, an IPv6 address by its /64, the network one
// host is given, so that a host cannot step past the count; any other text
// as it is, cut to kThrottleNameMaxBytes.
std::string throttleAddressKey(std::string_view address);

}  // namespace netcheck::collector
