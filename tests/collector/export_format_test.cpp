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

std::string exportOf(ExportFormat format, const StoredUpload& stored) {
  std::ostringstream out;
  writeExportHead(out, format);
  writeUpload(out, format, stored);
  writeUpload(out, format, stored);
  return out.str();
}

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// The console's CSV: the byte order mark once, at the start; every cell
// quoted; the two lines left out.
TEST(ExportFormat, CSVIsTheConsolesWithoutTheLines) {
  const std::string row =
      "\"7\",\"2026-03-09T13:05:07.042000Z\",\"2001:db8::1\",\"collector.school.example\","
      "\"第一中学, \"\"东校区\"\"\",\"\",\"\",\"\",\"\","
      "\"Routing tables\r\ndefault 192.168.1.1\n\",\"\",\"221.0.0.130 (联通)\"\r\n";
  EXPECT_EQ(exportOf(ExportFormat::csv, awkwardUpload()),
            std::string(kBOM) +
                "id,received_at,caller_address,host,school,local_ip,public_ip,configured_dns,"
                "interfaces_info,routes,outbound_if,c4_result\r\n" +
                row + row);
}

TEST(ExportFormat, CSVCellsAsASpreadsheetShouldReadThem) {
  struct Case {
    std::string school;
    std::string cell;  // as written
  };
  const Case cases[] = {
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+1", "\"'+1\""},
      {"@A1", "\"'@A1\""},
      {"-1+2", "\"'-1+2\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"a\r\nb,c", "\"a\r\nb,c\""},
      {"北京市第一中学", "\"北京市第一中学\""},
  };
  for (const Case& c : cases) {
    StoredUpload stored = awkwardUpload();
    stored.upload.record.School = c.school;
    const std::string text = exportOf(ExportFormat::csv, stored);
    EXPECT_EQ(text.rfind(kBOM, 0), 0U) << c.school;
    EXPECT_EQ(text.find(kBOM, 1), std::string::npos) << c.school;
    EXPECT_NE(text.find(",\"collector.school.example\"," + c.cell + ",\"\","), std::string::npos)
        << c.school;
  }
}

TEST(ExportFormat, JSONLinesCarryTheBodyAsReceived) {
  const StoredUpload stored = awkwardUpload();
  const std::string line =
      "{\"id\":7,\"received_at\":\"2026-03-09T13:05:07.042Z\","
      "\"caller_address\":\"2001:db8::1\",\"host\":\"collector.school.example\","
      "\"record\":" +
      stored.upload.body + "}\n";
  EXPECT_EQ(exportOf(ExportFormat::jsonl, stored), line + line);
}

}  // namespace
}  // namespace netcheck::collector
