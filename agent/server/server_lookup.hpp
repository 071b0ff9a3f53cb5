#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/server/curl_handles.hpp"
#include "agent/server/exchange_limits.hpp"
#include "agent/server/proxy_rules.hpp"
#include "common/ip_address.hpp"

namespace netcheck {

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
