#include "agent/inventory/resolv_conf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "agent/ip_address.hpp"
#include "agent/system/unique_fd.hpp"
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

namespace {

// Opens `path` for reading only if it is a regular file. A FIFO without a
// writer, a device that never ends or a directory would otherwise hold the
// read for ever or fail half way; none of them is a resolver configuration.
UniqueFd openRegularFile(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return UniqueFd();
  return fd;
}

// Appends up to `limit` bytes of `fd` to `out`; false on a read error.
bool readUpTo(int fd, std::size_t limit, std::string& out) {
  // Read in small pieces: the bound is far above any real file, and setting
  // it aside up front would cost the run a megabyte of zeroed memory.
  std::array<char, 4096> chunk;
  while (out.size() < limit) {
    const std::size_t want = std::min(chunk.size(), limit - out.size());
    const ssize_t n = ::read(fd, chunk.data(), want);
    if (n == 0)
      return true;
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> readResolvConf(const char* path, std::size_t maxBytes) {
  const UniqueFd file = openRegularFile(path);
  if (!file.valid())
    return std::nullopt;
  std::string content;
  if (!readUpTo(file.get(), maxBytes + 1, content))
    return std::nullopt;
  if (content.size() > maxBytes) {
    const std::size_t lastLineEnd =
        maxBytes == 0 ? std::string::npos : content.rfind('\n', maxBytes - 1);
    content.resize(lastLineEnd == std::string::npos ? 0 : lastLineEnd + 1);
  }
  return content;
}

std::vector<std::string> systemNameservers() {
  const auto text = readResolvConf(kResolvConfPath, kResolvConfMaxBytes);
  return text ? parseResolvConf(*text) : std::vector<std::string>{};
}

}  // namespace netcheck
