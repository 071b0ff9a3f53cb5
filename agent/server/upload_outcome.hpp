#pragma once

#include <optional>
#include <string>

namespace netcheck {

// How an upload of the record ended: without a response (`error` holds the
// transport's error text), or with the final status, and for any status
// but 200 the response body as far as it came.
struct UploadOutcome {
  std::optional<std::string> error;
  long status = 0;
  std::string body;
};

}  // namespace netcheck
