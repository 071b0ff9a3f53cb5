#include "collector/commands/export_format.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/client_data.hpp"

namespace netcheck::collector {

namespace {

std::string timestamp(Clock::time_point at) {
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(at);
  const auto day = std::chrono::floor<std::chrono::days>(millis);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(millis - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  return text;
}

void writeCSVField(std::ostream& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out << field;
    return;
  }
  out << '"';
  for (const char c : field) {
    if (c == '"')
      out << '"';
    out << c;
  }
  out << '"';
}

}  // namespace

void writeCSVHeader(std::ostream& out) {
  out << "id,received_at,caller_address,host,school,local_ip,public_ip,configured_dns,"
         "interfaces_info,routes,outbound_if,c4_result\r\n";
}

void writeUpload(std::ostream& out, ExportFormat format, const StoredUpload& stored) {
  const Upload& upload = stored.upload;
  if (format == ExportFormat::jsonl) {
    out << "{\"id\":" << stored.id << ",\"received_at\":\"" << timestamp(upload.receivedAt)
        << "\",\"caller_address\":" << encodeJSONString(upload.callerAddress)
        << ",\"host\":" << encodeJSONString(upload.host) << ",\"record\":" << upload.body << "}\n";
    return;
  }
  const ClientData& r = upload.record;
  out << stored.id << ',' << timestamp(upload.receivedAt);
  for (const std::string* field :
       {&upload.callerAddress, &upload.host, &r.School, &r.LocalIP, &r.PublicIP, &r.ConfiguredDNS,
        &r.InterfacesInfo, &r.Routes, &r.OutboundIF, &r.C4Result}) {
    out << ',';
    writeCSVField(out, *field);
  }
  out << "\r\n";
}

}  // namespace netcheck::collector
