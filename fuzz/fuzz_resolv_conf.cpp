// Resolver configuration text comes from a file anyone with root may edit:
// parsing must survive any bytes, and every nameserver it returns must be a
// trimmed address literal copied from the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/inventory/resolv_conf.hpp"
#include "common/ip_address.hpp"
#include "common/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t lines = 1;
  for (const char c : text)
    lines += c == '\n';

  const auto servers = netcheck::parseResolvConf(text);
  if (servers.size() > lines)
    std::abort();
  for (const auto& server : servers) {
    if (server.empty() || !netcheck::parseIPAddress(server) ||
        netcheck::trimSpace(server) != server || server.find('\n') != std::string::npos ||
        text.find(server) == std::string_view::npos)
      std::abort();
  }
  return 0;
}
