#include "agent/server/response_head.hpp"

#include <cstddef>

namespace netcheck {
namespace {

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size())
    return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const char lower =
        c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    if (lower != prefix[i])
      return false;
  }
  return true;
}

std::string_view withoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  return line;
}

// The three digits after "HTTP/x ", or 0 when the line is no status line.
long statusOf(std::string_view line) {
  if (line.substr(0, 5) != "HTTP/")
    return 0;
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4)
    return 0;
  long status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9')
      return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

}  // namespace

bool ResponseHead::onLine(std::string_view line) {
  if (final_)
    return false;  // trailers, or lines after the end
  line = withoutLineEnd(line);
  if (const long status = statusOf(line); status != 0) {
    status_ = status;
    location_ = false;
    return false;
  }
  if (!line.empty()) {
    if (startsWithIgnoringCase(line, "location:") &&
        line.find_first_not_of(" \t", 9) != std::string_view::npos)
      location_ = true;
    return false;
  }
  // The block ends. An interim answer and a redirect that will be followed
  // are not the final response.
  if (status_ < 200 || (status_ >= 300 && status_ < 400 && location_)) {
    status_ = 0;
    return false;
  }
  final_ = status_;
  return true;
}

}  // namespace netcheck
