#include "collector/commands/export_format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include "common/client_data.hpp"

namespace netcheck::collector {
namespace {

StoredUpload awkwardUpload() {
  StoredUpload stored;
  stored.id = 7;
  ClientData& r = stored.upload.record;
  r.School = "第一中学, \"东校区\"";
  r.Routes = "Routing tables\r\ndefault 192.168.1.1\n";
  r.C4Result = "221.0.0.130 (联通)";
  stored.upload.body = encodeClientData(r);
  stored.upload.callerAddress = "2001:db8::1";
  stored.upload.host = "collector.school.example";
  stored.upload.receivedAt = std::chrono::sys_days(std::chrono::year(2026) / 3 / 9) +
                             std::chrono::hours(13) + std::chrono::minutes(5) +
                             std::chrono::milliseconds(7042);
  return stored;
}

TEST(ExportFormat, CSVQuotesWhatWouldBreakTheRow) {
  std::ostringstream out;
  writeCSVHeader(out);
  writeUpload(out, ExportFormat::csv, awkwardUpload());
  EXPECT_EQ(out.str(),
            "id,received_at,caller_address,host,school,local_ip,public_ip,configured_dns,"
            "interfaces_info,routes,outbound_if,c4_result\r\n"
            "7,2026-03-09T13:05:07.042Z,2001:db8::1,collector.school.example,"
            "\"第一中学, \"\"东校区\"\"\",,,,,\"Routing tables\r\ndefault 192.168.1.1\n\",,"
            "221.0.0.130 (联通)\r\n");
}

TEST(ExportFormat, JSONLinesCarryTheBodyAsReceived) {
  std::ostringstream out;
  const StoredUpload stored = awkwardUpload();
  writeUpload(out, ExportFormat::jsonl, stored);
  EXPECT_EQ(out.str(),
            "{\"id\":7,\"received_at\":\"2026-03-09T13:05:07.042Z\","
            "\"caller_address\":\"2001:db8::1\",\"host\":\"collector.school.example\","
            "\"record\":" +
                stored.upload.body + "}\n");
}

}  // namespace
}  // namespace netcheck::collector
