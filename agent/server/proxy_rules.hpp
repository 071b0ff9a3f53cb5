#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace netcheck {

// Whether a NO_PROXY list exempts `host` (a name, an IPv4 address or a
// bracketed IPv6 address, as a URL carries it) from the proxy, matched as
// the libcurl of `libcurlVersion` (0xXXYYZZ) matches it:
//   - "*" alone exempts every host;
//   - entries are separated by commas and blanks;
//   - a name entry matches the host itself or any name under it, whatever
//     the case and with or without a leading dot ("example.com" and
//     ".example.com" both match www.example.com, neither nonexample.com);
//   - from 7.86.0 an address host matches only address entries, whole or as
//     a network ("10.0.0.0/8"), and trailing dots are ignored; before, an
//     address is matched as text, the same way as a name;
//   - an entry with a port never matches: libcurl compares host names only.
bool noProxyCovers(std::string_view host, std::string_view noProxy, unsigned libcurlVersion);

// A proxy an https request goes through.
struct Proxy {
  // How the server's name is looked up: by the proxy, or by libcurl first
  // (SOCKS4 and SOCKS5 without the "a" or "h" of their remote-lookup forms).
  enum class ServerLookup { byProxy, byLibcurl };

  std::string host;  // a name, or an address (IPv6 without brackets)
  std::string port;
  ServerLookup serverLookup = ServerLookup::byProxy;

  bool operator==(const Proxy&) const = default;
};

// One environment variable; nullptr when it is not set.
using ReadEnvironment = std::function<const char*(const char*)>;

// The proxy libcurl takes from the environment for an https request to
// `host`, as it reads it: no_proxy, else NO_PROXY, exempting the host;
// otherwise https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, the first one
// set deciding (set but empty: no proxy). nullopt when the request goes
// straight to the server, or when the proxy text is one libcurl refuses
// by itself (an unknown scheme, no host).
std::optional<Proxy> proxyFromEnvironment(std::string_view host, unsigned libcurlVersion,
                                          const ReadEnvironment& read);

}  // namespace netcheck
