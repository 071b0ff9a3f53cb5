#pragma once

#include <string>
#include <string_view>

#include "common/client_data.hpp"

namespace netcheck::collector {

// The statuses an upload may be refused with.
enum class Refusal {
  none,
  badRecord = 400,
  tooLarge = 413,
  wrongType = 415,
};

struct RecordCheck {
  ClientData record;  // the members, when taken
  Refusal refusal = Refusal::none;
  std::string reason;  // one line for the uploader, when refused
};

// Whether a Content-Type header value names JSON: "application/json", in
// any case, with or without parameters ("; charset=utf-8").
bool isJSONContentType(std::string_view contentType);

// The upload's check: `body` must be a JSON object of exactly the record's
// eight members, each once and each a string, in valid UTF-8, and written
// byte for byte as the program writes it (encodeClientData), with
// `contentType` JSON and the body no larger than kMaxRecordBody.
RecordCheck checkRecord(std::string_view body, std::string_view contentType);

}  // namespace netcheck::collector
