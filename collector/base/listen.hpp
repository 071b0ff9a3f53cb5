#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/ip_address.hpp"

namespace netcheck::collector {

// Where the server takes connections: an address and port, or a Unix socket.
struct ListenAddress {
  IPAddress address;       // unused for a Unix socket
  std::uint16_t port = 0;  // 0: any free port (for tests)
  std::string unixPath;    // a Unix socket's path; empty for TCP
};

struct ParsedListen {
  std::optional<ListenAddress> listen;
  std::string error;  // why not, when `listen` is empty
};

// "IPV4:PORT", "[IPV6]:PORT" or "unix:/ABSOLUTE/PATH"; the address is a
// literal, never a name, and the port decimal without leading zeros.
ParsedListen parseListenAddress(std::string_view text);

// The text form parseListenAddress takes.
std::string formatListenAddress(const ListenAddress& listen);

}  // namespace netcheck::collector
