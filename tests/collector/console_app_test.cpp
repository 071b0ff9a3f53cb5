#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "collector/admin/app.hpp"

namespace netcheck::collector {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(FormBody, DecodesFieldsInOrder) {
  const std::pair<std::string_view, Fields> cases[] = {
      {"", {}},
      {"csrf=abc&name=alice", {{"csrf", "abc"}, {"name", "alice"}}},
      // '+' is a space, %XX a byte (a literal + is %2B); '=' past the first
      // belongs to the value.
      {"password=a+b%2Bc%3D%26d&x=1=2", {{"password", "a b+c=&d"}, {"x", "1=2"}}},
      {"school=%E5%8C%97%E4%BA%AC", {{"school", "北京"}}},
      // Empty pairs are skipped, a name alone has an empty value, a repeated
      // name is kept twice (the console refuses a repeated field).
      {"&&a&b=&a=2&", {{"a", ""}, {"b", ""}, {"a", "2"}}},
      {"%00=%FF", {{std::string(1, '\0'), "\xff"}}},
  };
  for (const auto& [body, fields] : cases)
    EXPECT_EQ(parseFormBody(body), fields) << body;
  for (const std::string_view bad : {"a=%", "a=%4", "a=%zz", "%g1=x", "ok=1&bad=%2"})
    EXPECT_EQ(parseFormBody(bad), std::nullopt) << bad;
}

TEST(FormBody, ContentType) {
  for (const std::string_view type :
       {"application/x-www-form-urlencoded", "Application/X-WWW-Form-Urlencoded",
        "application/x-www-form-urlencoded; charset=UTF-8", " application/x-www-form-urlencoded ;"})
    EXPECT_TRUE(isFormContentType(type)) << type;
  for (const std::string_view type :
       {"", "multipart/form-data; boundary=x", "application/json", "text/plain",
        "application/x-www-form-urlencodedx", "application/x-www-form"})
    EXPECT_FALSE(isFormContentType(type)) << type;
}

TEST(RecordPath, IdsFromOneToTheLargest) {
  EXPECT_EQ(recordIdInPath("/admin/records/1"), 1);
  EXPECT_EQ(recordIdInPath("/admin/records/9223372036854775807"), 9223372036854775807);
  for (const std::string_view bad :
       {"/admin/records/", "/admin/records/0", "/admin/records/01", "/admin/records/-1",
        "/admin/records/+1", "/admin/records/1a", "/admin/records/1/", "/admin/records/ 1",
        "/admin/records/9223372036854775808", "/admin/record/1", "/admin/records"})
    EXPECT_EQ(recordIdInPath(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace netcheck::collector
