/*
 * Builds each CSV or JSON line as a string and passes it to the sink in one call, keeping nothing
 * between rows. writeCsvHead and writeCsvRow both walk kClientDataMembers in its own order, and
 * must be given the same columns value, or headings and cells would not line up. CSV cells go
 * through appendCell for quoting; the JSON line leaves that to encodeJSONString and
 * encodeClientData.
 */
#include "collector/console/export.hpp"

#include <string>

#include "collector/console/filters.hpp"
#include "common/text.hpp"

namespace netcheck::collector {

namespace {

// What a spreadsheet reads as the start of a formula (OWASP's list).
bool startsFormula(std::string_view cell) {
  return !cell.empty() && std::string_view("=+-@\t\r").find(cell.front()) != std::string_view::npos;
}

void appendCell(std::string& line, std::string_view cell) {
  // A non-empty line means a cell came before. Even an empty first cell leaves its two quotes
  // behind, so the second cell still gets its comma.
  if (!line.empty())
    line += ',';
  line += '"';
  if (startsFormula(cell))
    line += '\'';
  while (!cell.empty()) {
    const std::size_t length = utf8SequenceLength(cell);
    // No valid sequence starts here, so one byte is replaced and the scan resumes at the next.
    if (length == 0) {
      line += "\xEF\xBF\xBD";  // U+FFFD
      cell.remove_prefix(1);
      continue;
    }
    if (cell.front() == '"')
      line += '"';
    line.append(cell.substr(0, length));
    cell.remove_prefix(length);
  }
  line += '"';
}

}  // namespace

void writeCsvHead(const ExportSink& sink, CsvColumns columns) {
  std::string line = "\xEF\xBB\xBF";
  line += "id,received_at,caller_address,host";
  for (const auto& [name, member] : kClientDataMembers) {
    line += ',';
    line += name;
  }
  if (columns == CsvColumns::recordAndLines)
    line += ",dns_line,exit_line";
  line += "\r\n";
  sink(line);
}

void writeCsvRow(const ExportSink& sink, const RecordView& view, CsvColumns columns) {
  std::string line;
  appendCell(line, std::to_string(view.id));
  appendCell(line, formatTimeIso(view.receivedAt));
  appendCell(line, view.callerAddress);
  appendCell(line, view.host);
  for (const auto& [name, member] : kClientDataMembers)
    appendCell(line, view.record.*member);
  if (columns == CsvColumns::recordAndLines) {
    appendCell(line, dnsLineLabel(view.dns));
    appendCell(line, lineLabel(view.exit));
  }
  line += "\r\n";
  sink(line);
}

void writeJsonLine(const ExportSink& sink, const RecordView& view) {
  std::string line = "{\"id\":" + std::to_string(view.id);
  line += ",\"received_at\":\"" + formatTimeIso(view.receivedAt) + '"';
  line += ",\"caller_address\":" + encodeJSONString(view.callerAddress);
  line += ",\"host\":" + encodeJSONString(view.host);
  const std::string members = encodeClientData(view.record);
  line += ',';
  // Start 1 and length size - 2 cut one character from each end: {"a":1}, 7 characters, gives the
  // 5 of "a":1.
  line.append(members, 1, members.size() - 2);  // without its braces
  line += ",\"dns_line\":\"";
  line += dnsLineWord(view.dns);
  line += "\",\"exit_line\":\"";
  line += exitLineWord(view.exit);
  line += "\"}\n";
  sink(line);
}

}  // namespace netcheck::collector
