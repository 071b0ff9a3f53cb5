#pragma once

// The two export forms of the filtered records, one record at a time into
// a sink, so that the server can stream any number of them. The CSV is also
// what `netcheck-collector export --format csv` writes.

#include <functional>
#include <string_view>

#include "collector/console/record_view.hpp"

namespace netcheck::collector {

// Takes each piece of an export in order; the server writes it out.
using ExportSink = std::function<void(std::string_view)>;

// The columns of a CSV: a record's (id, received_at, caller_address, host,
// the eight members by their JSON names), then, unless left out, dns_line
// and exit_line as labelled on the pages.
enum class CsvColumns { record, recordAndLines };

// CSV (RFC 4180, CRLF line ends) for spreadsheets: the UTF-8 byte order
// mark, so that Excel reads the Chinese right, then the header line. Call
// once, before the rows.
void writeCsvHead(const ExportSink& sink, CsvColumns columns = CsvColumns::recordAndLines);

// One record as a CSV line of `columns`. Every cell is quoted, its quotes
// doubled, so that no separator of any locale splits it; a cell that a
// spreadsheet would take for a formula (starting with = + - @, a tab or a
// carriage return) gets a leading '; bytes that are not UTF-8 become U+FFFD.
void writeCsvRow(const ExportSink& sink, const RecordView& view,
                 CsvColumns columns = CsvColumns::recordAndLines);

// One record as a line of JSON Lines: {"id":…, "received_at":…,
// "caller_address":…, "host":…, the eight members, "dns_line":WORD,
// "exit_line":WORD} (the words of the address's filters), then "\n".
void writeJsonLine(const ExportSink& sink, const RecordView& view);

}  // namespace netcheck::collector
