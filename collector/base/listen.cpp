/*
 * Parses the text of a listening address and writes it back. The unix: prefix is tried first; any
 * other text is split at its last colon into a literal address and a port, and the first part that
 * does not fit decides the error returned.
 */
#include "collector/base/listen.hpp"

#include <algorithm>
#include <charconv>

namespace netcheck::collector {

namespace {

constexpr std::string_view kUnixPrefix = "unix:";

std::optional<std::uint16_t> parsePort(std::string_view text) {
  // Five digits at most keep the value far below unsigned overflow. "0" passes, while "080" is
  // refused for its leading zero.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text.front() == '0'))
    return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

ParsedListen parseListenAddress(std::string_view text) {
  ListenAddress listen;
  if (text.substr(0, kUnixPrefix.size()) == kUnixPrefix) {
    const std::string_view path = text.substr(kUnixPrefix.size());
    // sockaddr_un holds 108 bytes with the terminating NUL.
    if (path.empty() || path.front() != '/' || path.size() > 107 ||
        path.find('\0') != std::string_view::npos)
      return {std::nullopt, "a Unix socket needs an absolute path of at most 107 bytes"};
    listen.unixPath = std::string(path);
    return {listen, {}};
  }
  // The last colon is the port's, since an IPv6 address has colons of its own: "[::1]:8080" splits
  // into "[::1]" and "8080".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return {std::nullopt, "expected ADDRESS:PORT, [IPV6]:PORT or unix:/PATH"};
  std::string_view host = text.substr(0, colon);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed)
    host = host.substr(1, host.size() - 2);
  const auto address = parseIPAddress(host);
  // Brackets must go with IPv6 and with nothing else. "::1:80" would split into "::1" and "80",
  // but is refused because it could also be read as one address.
  if (!address || (address->size == 16) != bracketed)
    return {std::nullopt, "expected an IPv4 address or a bracketed IPv6 address before the port"};
  const auto port = parsePort(text.substr(colon + 1));
  if (!port)
    return {std::nullopt, "the port must be a number from 0 to 65535"};
  listen.address = *address;
  listen.port = *port;
  return {listen, {}};
}

std::string formatListenAddress(const ListenAddress& listen) {
  // A path that is not empty decides the form; address and port are then ignored.
  if (!listen.unixPath.empty())
    return std::string(kUnixPrefix) + listen.unixPath;
  const std::string port = std::to_string(listen.port);
  if (listen.address.size == 16) {
    IPv6Bytes bytes{};
    std::copy(listen.address.bytes.begin(), listen.address.bytes.end(), bytes.begin());
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
    // a chain of + that starts from a literal.
    std::string text = "[";
    text += formatIPv6(bytes);
    text += "]:";
    text += port;
    return text;
  }
  return formatIPAddress(listen.address) + ":" + port;
}

}  // namespace netcheck::collector
