#include "agent/server/server_lookup.hpp"

#include <cstdlib>
#include <string_view>

#include "agent/system/host_lookup.hpp"

namespace netcheck {
namespace {

// `host`, as a URL or a proxy setting carries it, is an address: it needs
// no lookup.
bool isAddress(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return parseIPAddress(host).has_value();
}

}  // namespace

std::vector<NamedHost> namesToLookUp(const NamedHost& server, const std::optional<Proxy>& proxy) {
  std::vector<NamedHost> names;
  if (proxy && !isAddress(proxy->host)) {
    names.push_back({proxy->host, proxy->port});
  }
  if ((!proxy || proxy->serverLookup == Proxy::ServerLookup::byLibcurl) &&
      !isAddress(server.host)) {
    names.push_back(server);
  }
  return names;
}

std::optional<NamedHost> urlHost(const std::string& url) {
  const UrlHandle handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* host = nullptr;
  char* port = nullptr;
  const CURLUcode hostCode = curl_url_get(handle.get(), CURLUPART_HOST, &host, 0);
  const CurlText ownedHost(host);
  const CURLUcode portCode = curl_url_get(handle.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  const CurlText ownedPort(port);
  if (hostCode != CURLUE_OK || portCode != CURLUE_OK) {
    return std::nullopt;
  }
  return NamedHost{.host = host, .port = port};
}

std::string resolveEntry(const std::string& host, const std::string& port,
                         const std::vector<IPAddress>& addresses) {
  std::string entry = host + ":" + port + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) {
      entry += ",";
    }
    // Appended piece by piece: GCC 12 at -O3 takes `"[" + text` for an
    // overlapping copy (-Wrestrict), which -Werror turns into a failed build.
    const bool bracketed = addresses[i].size == 16 && !asIPv4(addresses[i]);
    if (bracketed) {
      entry += "[";
    }
    entry += formatIPAddress(addresses[i]);
    if (bracketed) {
      entry += "]";
    }
  }
  return entry;
}

std::optional<std::string> BoundedServerLookup::lookUp(const std::string& url,
                                                       ExchangeLimits& limits,
                                                       HeaderList& resolve) {
  using Clock = std::chrono::steady_clock;
  const std::optional<NamedHost> server = urlHost(url);
  const std::chrono::milliseconds limit = limits.lookupLimit();
  if (!server || limit.count() == 0) {
    return std::nullopt;
  }
  const std::optional<Proxy> proxy = proxyFromEnvironment(
      server->host, libcurlVersion_,
      [](const char* name) { return static_cast<const char*>(std::getenv(name)); });

  const auto start = Clock::now();
  for (const NamedHost& name : namesToLookUp(*server, proxy)) {
    const std::string key = name.host + ":" + name.port;
    if (handedOver_.count(key) != 0) {
      continue;
    }
    const HostLookup lookup = lookupHostWithin(name.host, remaining(limit, Clock::now() - start));
    // libcurl's own texts for the same failures.
    if (lookup.timedOut) {
      return "Resolving timed out after " + std::to_string(limit.count()) + " milliseconds";
    }
    if (lookup.error || lookup.addresses.empty()) {
      const bool ofProxy = proxy && proxy->host == name.host && proxy->port == name.port;
      return (ofProxy ? "Could not resolve proxy: " : "Could not resolve host: ") + name.host;
    }
    if (!appendHeader(resolve, resolveEntry(name.host, name.port, lookup.addresses))) {
      return curl_easy_strerror(CURLE_OUT_OF_MEMORY);
    }
    handedOver_.insert(key);
  }
  limits.spend(Clock::now() - start);
  return std::nullopt;
}

}  // namespace netcheck
