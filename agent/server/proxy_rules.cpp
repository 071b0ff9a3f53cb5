#include "agent/server/proxy_rules.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <initializer_list>

#include "common/ip_address.hpp"

namespace netcheck {
namespace {

// libcurl matches address entries as networks from here on, and drops
// trailing dots from names.
constexpr unsigned kLibcurlNoProxyNetworks = 0x075600;  // 7.86.0

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameText(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return lower(x) == lower(y); });
}

// `name` is `entry` or a name under it.
bool nameMatches(std::string_view name, std::string_view entry) {
  if (entry.size() > name.size() || entry.empty()) {
    return false;
  }
  if (entry.size() < name.size() && name[name.size() - entry.size() - 1] != '.') {
    return false;
  }
  return sameText(name.substr(name.size() - entry.size()), entry);
}

// `address` lies in the network "ADDRESS[/BITS]" of `entry`; no bits: the
// address itself.
bool networkContains(const IPAddress& address, std::string_view entry) {
  const std::size_t slash = entry.find('/');
  const std::optional<IPAddress> network = parseIPAddress(entry.substr(0, slash));
  if (!network || network->size != address.size) {
    return false;
  }
  std::size_t bits = address.size * 8;
  if (slash != std::string_view::npos) {
    const std::string_view text = entry.substr(slash + 1);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bits);
    if (error != std::errc() || end != text.data() + text.size() || bits > address.size * 8) {
      return false;
    }
  }
  for (std::size_t i = 0; i < address.size && bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8U : static_cast<unsigned>(bits);
    const auto mask = static_cast<std::uint8_t>(0xff00U >> take);
    if ((address.bytes[i] & mask) != (network->bytes[i] & mask)) {
      return false;
    }
    bits -= take;
  }
  return true;
}

bool isSeparator(char c, unsigned libcurlVersion) {
  return c == ',' || c == ' ' || (c == '\t' && libcurlVersion >= kLibcurlNoProxyNetworks);
}

std::string_view withoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// Whether one NO_PROXY entry exempts `host` (brackets already removed).
bool entryCovers(std::string_view host, std::string_view entry, unsigned libcurlVersion) {
  if (libcurlVersion < kLibcurlNoProxyNetworks) {
    if (entry.front() == '.') {
      entry.remove_prefix(1);
    }
    return nameMatches(host, entry);
  }
  if (const std::optional<IPAddress> address = parseIPAddress(host)) {
    return networkContains(*address, entry);
  }
  if (entry.back() == '.') {
    entry.remove_suffix(1);
  }
  if (!entry.empty() && entry.front() == '.') {
    entry.remove_prefix(1);
  }
  if (!host.empty() && host.back() == '.') {
    host.remove_suffix(1);
  }
  return nameMatches(host, entry);
}

// "SCHEME://[USER[:PASSWORD]@]HOST[:PORT][/...]", the scheme http when
// left out, as libcurl reads a proxy.
std::optional<Proxy> parseProxy(std::string_view text) {
  Proxy proxy;
  std::string_view scheme = "http";
  if (const std::size_t end = text.find("://"); end != std::string_view::npos) {
    scheme = text.substr(0, end);
    text.remove_prefix(end + 3);
  }
  const bool https = sameText(scheme, "https");
  if (sameText(scheme, "socks5") || sameText(scheme, "socks4") || sameText(scheme, "socks")) {
    proxy.serverLookup = Proxy::ServerLookup::byLibcurl;
  } else if (!https && !sameText(scheme, "http") && !sameText(scheme, "socks5h") &&
             !sameText(scheme, "socks4a")) {
    return std::nullopt;
  }
  text = text.substr(0, text.find_first_of("/?#"));
  if (const std::size_t at = text.rfind('@'); at != std::string_view::npos) {
    text.remove_prefix(at + 1);
  }
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    proxy.host = text.substr(1, close - 1);
    text.remove_prefix(close + 1);
    if (!text.empty() && text.front() == ':') {
      port = text.substr(1);
    }
  } else {
    const std::size_t colon = text.find(':');
    proxy.host = text.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = text.substr(colon + 1);
    }
  }
  if (proxy.host.empty()) {
    return std::nullopt;
  }
  proxy.port = port.empty() ? (https ? "443" : "1080") : std::string(port);
  return proxy;
}

}  // namespace

bool noProxyCovers(std::string_view host, std::string_view noProxy, unsigned libcurlVersion) {
  if (noProxy == "*") {
    return true;
  }
  host = withoutBrackets(host);
  if (host.empty()) {
    return false;
  }
  std::size_t at = 0;
  while (at < noProxy.size()) {
    while (at < noProxy.size() && isSeparator(noProxy[at], libcurlVersion)) {
      ++at;
    }
    std::size_t end = at;
    while (end < noProxy.size() && !isSeparator(noProxy[end], libcurlVersion)) {
      ++end;
    }
    if (end > at && entryCovers(host, noProxy.substr(at, end - at), libcurlVersion)) {
      return true;
    }
    at = end;
  }
  return false;
}

std::optional<Proxy> proxyFromEnvironment(std::string_view host, unsigned libcurlVersion,
                                          const ReadEnvironment& read) {
  const auto first = [&read](std::initializer_list<const char*> names) -> const char* {
    for (const char* name : names) {
      if (const char* value = read(name)) {
        return value;
      }
    }
    return nullptr;
  };
  const char* noProxy = first({"no_proxy", "NO_PROXY"});
  if (noProxy != nullptr && noProxyCovers(host, noProxy, libcurlVersion)) {
    return std::nullopt;
  }
  const char* proxy = first({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  if (proxy == nullptr || proxy[0] == '\0') {
    return std::nullopt;
  }
  return parseProxy(proxy);
}

}  // namespace netcheck
