#include "agent/inventory/resolv_conf.hpp"

#include "agent/system/regular_file.hpp"
#include "common/ip_address.hpp"
#include "common/text.hpp"

namespace netcheck {

std::vector<std::string> parseResolvConf(std::string_view text) {
  static constexpr std::string_view kPrefix = "nameserver ";
  std::vector<std::string> servers;
  while (!text.empty() && servers.size() < kMaxNameservers) {
    const std::size_t end = text.find('\n');
    const std::string_view line = trimSpace(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

    if (!line.starts_with(kPrefix))
      continue;
    const std::string_view address = trimSpace(line.substr(kPrefix.size()));
    if (parseIPAddress(address))
      servers.emplace_back(address);
  }
  return servers;
}

std::optional<std::string> readResolvConf(const char* path, std::size_t maxBytes) {
  std::optional<std::string> content = readRegularFile(path, maxBytes + 1);
  if (!content)
    return std::nullopt;
  if (content->size() > maxBytes) {
    const std::size_t lastLineEnd =
        maxBytes == 0 ? std::string::npos : content->rfind('\n', maxBytes - 1);
    content->resize(lastLineEnd == std::string::npos ? 0 : lastLineEnd + 1);
  }
  return content;
}

std::vector<std::string> systemNameservers() {
  const auto text = readResolvConf(kResolvConfPath, kResolvConfMaxBytes);
  return text ? parseResolvConf(*text) : std::vector<std::string>{};
}

}  // namespace netcheck
