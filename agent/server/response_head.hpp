#pragma once

#include <optional>
#include <string_view>

namespace netcheck {

// Follows the header lines of an exchange as libcurl hands them over, one
// response after another (interim 1xx answers and followed redirects
// included), and tells when the header block of the final response ends.
class ResponseHead {
 public:
  // One header line as received, line end included. Returns true when it
  // is the blank line that ends the final response's header block.
  bool onLine(std::string_view line);

  // The final response's status, once its header block has ended.
  std::optional<long> finalStatus() const { return final_; }

 private:
  long status_ = 0;
  bool location_ = false;
  std::optional<long> final_;
};

}  // namespace netcheck
