#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/limits.hpp"

namespace netcheck {

// The system's resolver configuration.
inline constexpr const char* kResolvConfPath = "/etc/resolv.conf";

// The nameserver addresses of a resolver configuration, in file order with
// duplicates kept. A line counts when, trimmed, it starts with "nameserver "
// (lower case, one space) and the rest, trimmed, is a bare IPv4 or IPv6
// literal; the address is returned as written. At most kMaxNameservers are
// returned: the first ones, the rest of the text unread.
std::vector<std::string> parseResolvConf(std::string_view text);

// The contents of the file at `path`, or nullopt when it cannot be read or
// is not a regular file (a FIFO, a device or a directory counts as unreadable
// and is given up at once, without waiting for data). At most `maxBytes` are
// read; a longer file is cut after its last line feed within that bound, so
// no line is ever returned half read.
std::optional<std::string> readResolvConf(const char* path, std::size_t maxBytes);

// The nameservers of kResolvConfPath, read up to kResolvConfMaxBytes; empty
// when the file cannot be read.
std::vector<std::string> systemNameservers();

}  // namespace netcheck
