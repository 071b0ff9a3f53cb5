/*
 * Writes stored uploads to a stream, either through the console's CSV and JSON Lines writers or as
 * raw lines built here. writeExportHead goes once before the first writeUpload, with the same
 * format, so that the CSV columns have their names. Nothing is kept between calls; each upload is
 * written by itself.
 */
#include "collector/commands/export_format.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "collector/console/export.hpp"
#include "collector/console/record_view.hpp"
#include "common/client_data.hpp"
#include "common/ip_address.hpp"

namespace netcheck::collector {

namespace {

std::string timestamp(Clock::time_point at) {
  // Floor, not truncation, so that a moment before 1970 still falls on the earlier day and leaves
  // a time of day that is not negative.
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(at);
  const auto day = std::chrono::floor<std::chrono::days>(millis);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(millis - day);
  // A four-digit year fills 24 characters, as in 2024-05-01T09:08:07.045Z, which leaves room for
  // the closing zero.
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  return text;
}

// The sink holds a reference to `out` and must not outlive it; here each one lasts for a single
// call.
ExportSink sinkTo(std::ostream& out) {
  return [&out](std::string_view piece) { out << piece; };
}

}  // namespace

void writeExportHead(std::ostream& out, ExportFormat format) {
  if (format == ExportFormat::csv)
    writeCsvHead(sinkTo(out), CsvColumns::recordAndLines);
}

void writeUpload(std::ostream& out, ExportFormat format, const StoredUpload& stored,
                 const ExitLines& lines) {
  const Upload& upload = stored.upload;
  if (format == ExportFormat::raw) {
    // The body goes in unquoted, as a JSON value, while the address and the host are encoded as
    // JSON strings.
    out << "{\"id\":" << stored.id << ",\"received_at\":\"" << timestamp(upload.receivedAt)
        << "\",\"caller_address\":" << encodeJSONString(upload.callerAddress)
        << ",\"host\":" << encodeJSONString(upload.host) << ",\"record\":" << upload.body << "}\n";
    return;
  }
  RecordView view;
  view.id = stored.id;
  view.receivedAt = upload.receivedAt;
  view.callerAddress = upload.callerAddress;
  view.host = upload.host;
  view.record = upload.record;
  // As the store works them out when it takes the upload and reads it back.
  view.dns = dnsLine(upload.record.C4Result);
  // An address that does not parse leaves the exit line unset; the upload is still written.
  const std::optional<IPAddress> caller = parseIPAddress(upload.callerAddress);
  view.exit = caller ? lines.exitLine(*caller) : std::nullopt;
  if (format == ExportFormat::csv)
    writeCsvRow(sinkTo(out), view, CsvColumns::recordAndLines);
  else
    writeJsonLine(sinkTo(out), view);
}

}  // namespace netcheck::collector
