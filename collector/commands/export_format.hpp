#pragma once

#include <ostream>

#include "collector/config/config.hpp"
#include "collector/store/store.hpp"

namespace netcheck::collector {

// The first line of the CSV export: the columns' names.
void writeCSVHeader(std::ostream& out);

// One upload as a line of `format`. CSV (RFC 4180): id, received_at (UTC,
// ISO 8601 to the millisecond), caller_address, host, then the record's
// eight members by their JSON names; a field with a comma, a quote or a
// line break is quoted, its quotes doubled. JSON Lines: {"id":…,
// "received_at":…, "caller_address":…, "host":…, "record":BODY}, the body
// exactly as received.
void writeUpload(std::ostream& out, ExportFormat format, const StoredUpload& stored);

}  // namespace netcheck::collector
