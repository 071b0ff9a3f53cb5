#include "agent/system/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "agent/system/unique_fd.hpp"

namespace netcheck {
namespace {

UniqueFd openRegularFile(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return UniqueFd();
  return fd;
}

// Appends up to `limit` bytes of `fd` to `out`; false on a read error.
bool readUpTo(int fd, std::size_t limit, std::string& out) {
  // Read in small pieces: the bound is far above any real file, and setting
  // it aside up front would cost the run the bound in zeroed memory.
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

std::optional<std::string> readRegularFile(const char* path, std::size_t limit) {
  const UniqueFd file = openRegularFile(path);
  if (!file.valid())
    return std::nullopt;
  std::string content;
  if (!readUpTo(file.get(), limit, content))
    return std::nullopt;
  return content;
}

}  // namespace netcheck
