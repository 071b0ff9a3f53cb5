#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/ip_address.hpp"
#include "agent/server/curl_handles.hpp"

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

// A host name and port that libcurl looks up for a request.
struct NamedHost {
  std::string host;
  std::string port;

  bool operator==(const NamedHost&) const = default;
};

// The names libcurl looks up to reach `server` (host, port) through `proxy`
// or without one, in the order it looks them up. Address literals are left
// out: they need no lookup.
std::vector<NamedHost> namesToLookUp(const NamedHost& server, const std::optional<Proxy>& proxy);

// The host (an IPv6 address in brackets) and port `url` connects to, the
// scheme's default port when it names none; nullopt for a URL libcurl will
// refuse by itself.
std::optional<NamedHost> urlHost(const std::string& url);

// "host:port:addr,[v6addr],...", as CURLOPT_RESOLVE reads it. An IPv4-mapped
// IPv6 address is written as IPv4.
std::string resolveEntry(const std::string& host, const std::string& port,
                         const std::vector<IPAddress>& addresses);

// What one request may still spend: zero for a limit that is not set.
struct ExchangeLimits {
  std::chrono::milliseconds timeout{0};         // the whole exchange
  std::chrono::milliseconds connectTimeout{0};  // setting up each connection

  // Takes time spent before the transfer off both limits.
  void spend(std::chrono::steady_clock::duration spent);

  // Looking the name up is part of connecting: the connect limit bounds it
  // when that is set and the tighter one; zero when neither is set.
  std::chrono::milliseconds lookupLimit() const;
};

// What is left of `limit` after `spent`: at least 1 ms, since zero would
// mean no limit at all; zero stays zero.
std::chrono::milliseconds remaining(std::chrono::milliseconds limit,
                                    std::chrono::steady_clock::duration spent);

// The program's own lookups of the names libcurl would look up for a
// request, for a libcurl whose own lookups cannot be bounded
// (LibcurlPlan::Lookup::ownBounded). One object serves one handle: once
// handed over, a name is not looked up again, since the handle keeps its
// addresses.
class BoundedServerLookup {
 public:
  // Proxy variables are read as the libcurl of `libcurlVersion` reads them.
  explicit BoundedServerLookup(unsigned libcurlVersion) : libcurlVersion_(libcurlVersion) {}

  // Looks up, within `limits`, every name libcurl would look up for `url`:
  // the proxy's it takes from the environment, and the server's unless that
  // proxy looks it up. Adds their addresses to `resolve` (CURLOPT_RESOLVE
  // entries) and takes the time spent off `limits`. A name libcurl meets
  // later, in a redirect to another host, is libcurl's to look up. The
  // failure in libcurl's words when a lookup fails; nullopt to go on.
  std::optional<std::string> lookUp(const std::string& url, ExchangeLimits& limits,
                                    HeaderList& resolve);

 private:
  unsigned libcurlVersion_;
  std::set<std::string> handedOver_;  // "host:port"
};

}  // namespace netcheck
