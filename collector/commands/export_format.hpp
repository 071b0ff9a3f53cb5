#pragma once

#include <ostream>

#include "collector/config/config.hpp"
#include "collector/store/store.hpp"
#include "common/record_lines.hpp"

namespace netcheck::collector {

// What comes before the uploads in `format`: for CSV, the console's head
// (the UTF-8 byte order mark and the columns' names, the two lines'
// included); nothing for the JSON Lines forms.
void writeExportHead(std::ostream& out, ExportFormat format);

// One upload as a line of `format`. CSV and JSON Lines: the console's
// export of the record (collector/console/export.hpp), its two lines as
// the console shows them: the DNS line the store keeps (the record's
// alone) and the exit line of `lines`. Raw: {"id":…, "received_at":… (to
// the millisecond), "caller_address":…, "host":…, "record":BODY}, the body
// exactly as received, `lines` unused.
void writeUpload(std::ostream& out, ExportFormat format, const StoredUpload& stored,
                 const ExitLines& lines);

}  // namespace netcheck::collector
