#pragma once

#include <ostream>

#include "collector/config/config.hpp"
#include "collector/store/store.hpp"

namespace netcheck::collector {

// What comes before the uploads in `format`: for CSV, the console's head
// (the UTF-8 byte order mark and the columns' names); nothing for JSON Lines.
void writeExportHead(std::ostream& out, ExportFormat format);

// One upload as a line of `format`. CSV: the console's export of a record
// (collector/console/export.hpp) without the two lines, which need the exit
// lists: id, received_at (UTC, ISO 8601 to the microsecond), caller_address,
// host, then the record's eight members by their JSON names, every cell
// quoted and formula starts neutralised. JSON Lines: {"id":…,
// "received_at":… (to the millisecond), "caller_address":…, "host":…,
// "record":BODY}, the body exactly as received.
void writeUpload(std::ostream& out, ExportFormat format, const StoredUpload& stored);

}  // namespace netcheck::collector
