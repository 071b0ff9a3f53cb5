#include "agent/inventory/outbound.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "agent/system/unique_fd.hpp"
#include "common/ip_address.hpp"

namespace netcheck {

std::string getOutboundIP() {
  // Connecting a UDP socket sends nothing; it only makes the system pick the
  // route, and with it the local address, that a datagram to this peer takes.
  const UniqueFd sock(::socket(AF_INET, SOCK_DGRAM, 0));
  if (!sock.valid())
    return {};

  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(53);
  peer.sin_addr.s_addr = htonl(0x08080808);  // 8.8.8.8
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0)
    return {};

  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.sin_family != AF_INET)
    return {};

  IPv4Bytes bytes{};
  std::memcpy(bytes.data(), &local.sin_addr, bytes.size());
  return formatIPv4(bytes);
}

}  // namespace netcheck
