#include "agent/inventory/resolv_conf.hpp"

#include <algorithm>
#include <array>
#include <fstream>

#include "agent/ip_address.hpp"
#include "agent/text.hpp"

namespace netcheck {

std::vector<std::string> parseResolvConf(std::string_view text) {
  static constexpr std::string_view kPrefix = "nameserver ";
  std::vector<std::string> servers;
  while (!text.empty()) {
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
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return std::nullopt;
  // Read in small pieces: the bound is far above any real file, and setting
  // it aside up front would cost the run a megabyte of zeroed memory.
  std::string content;
  std::array<char, 4096> chunk;
  while (file && content.size() <= maxBytes) {
    const std::size_t want = std::min(chunk.size(), maxBytes + 1 - content.size());
    file.read(chunk.data(), static_cast<std::streamsize>(want));
    content.append(chunk.data(), static_cast<std::size_t>(file.gcount()));
  }
  if (file.bad())
    return std::nullopt;
  if (content.size() > maxBytes && maxBytes == 0)
    return std::string();
  if (content.size() > maxBytes) {
    const std::size_t lastLineEnd = content.rfind('\n', maxBytes - 1);
    content.resize(lastLineEnd == std::string::npos ? 0 : lastLineEnd + 1);
  }
  return content;
}

}  // namespace netcheck
