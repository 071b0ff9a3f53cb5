#include "agent/inventory/resolv_conf.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "tests/support/test_support.hpp"

namespace netcheck {
namespace {

using namespace std::string_literals;

std::string fixturePath(const std::string& name) {
  return test::testDataPath("resolv_conf/" + name).string();
}

std::string readFixture(const std::string& name) {
  const auto text = readResolvConf(fixturePath(name).c_str(), 1 << 20);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

struct FixtureCase {
  const char* file;
  std::vector<std::string> nameservers;
};

TEST(ParseResolvConf, Fixtures) {
  const FixtureCase cases[] = {
      // Trimmed lines count; a tab after the word, other capitalisation, a zone
      // suffix, a port, a trailing comment, a leading zero, a host name and
      // commented-out lines do not. Duplicates stay, IPv6 stays as written and
      // the last line counts without a line end.
      {"mixed.conf",
       {"8.8.8.8", "8.8.4.4", "192.168.1.1", "192.168.1.1", "2001:DB8::0001", "::ffff:10.1.2.3",
        "172.16.0.53"}},
      {"crlf.conf", {"192.168.1.1", "10.0.0.1"}},
      {"none.conf", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseResolvConf(readFixture(c.file)), c.nameservers) << c.file;
}

TEST(ParseResolvConf, EdgeTexts) {
  const struct {
    std::string text;
    std::vector<std::string> nameservers;
  } cases[] = {
      {"", {}},
      {"\n\n", {}},
      {"nameserver 1.2.3.4", {"1.2.3.4"}},
      {"nameserver 1.2.3.4\t\r", {"1.2.3.4"}},
      // An embedded NUL must not hide what follows it.
      {"nameserver 1.2.3.4\0junk"s, {}},
      {"nameserver 1.2.3.4\nnameserver \nnameserver 5.6.7.8\n", {"1.2.3.4", "5.6.7.8"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseResolvConf(c.text), c.nameservers) << testing::PrintToString(c.text);
}

// A file of one nameserver line after another gives the first
// kMaxNameservers, however many follow.
TEST(ParseResolvConf, TakesAtMostTheCap) {
  std::vector<std::string> first;
  std::string text;
  for (std::size_t i = 0; i < kMaxNameservers + 1000; ++i) {
    const std::string server = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    text += "nameserver " + server + "\n";
    if (i < kMaxNameservers)
      first.push_back(server);
  }
  EXPECT_EQ(parseResolvConf(text), first);
}

class ReadResolvConfTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()) << "no temporary directory"; }

  std::string write(const std::string& content) {
    const auto path = dir_ / "resolv.conf";
    EXPECT_TRUE(test::writeFile(path, content)) << path;
    return path.string();
  }

  test::TempDir dir_;
};

TEST_F(ReadResolvConfTest, MissingFileIsUnreadable) {
  EXPECT_FALSE(readResolvConf((dir_ / "absent").c_str(), 1 << 20).has_value());
}

// None of these ever ends or is a file of lines; each must be given up at
// once (a FIFO without a writer would block an ordinary open for ever).
TEST_F(ReadResolvConfTest, OnlyARegularFileIsRead) {
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto link = dir_ / "link";
  std::filesystem::create_symlink(write("nameserver 10.0.0.1\n"), link);
  const struct {
    std::string path;
    bool readable;
  } cases[] = {
      {fifo.string(), false},
      {"/dev/urandom", false},
      {"/dev/zero", false},
      {"/dev/null", false},
      {dir_.path().string(), false},
      {link.string(), true},  // a link to a regular file is that file
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(readResolvConf(c.path.c_str(), 1 << 20).has_value(), c.readable) << c.path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::slack(test::Slack::kSteps)) << c.path;
  }
}

TEST_F(ReadResolvConfTest, ReadsWholeFileWithinBound) {
  const std::string content = "nameserver 1.2.3.4\n\0\xff tail"s;
  EXPECT_EQ(readResolvConf(write(content).c_str(), content.size()), content);
}

TEST_F(ReadResolvConfTest, FileOfManyReadPiecesIsReadWholeOrCutAtALineEnd) {
  std::string content;
  for (int i = 0; content.size() < 20000; ++i)
    content += "# padding line " + std::to_string(i) + "\n";
  const std::string tail = "nameserver 10.0.0.2\n";
  const std::string path = write(content + tail);
  EXPECT_EQ(readResolvConf(path.c_str(), 1 << 20), content + tail);
  EXPECT_EQ(readResolvConf(path.c_str(), content.size() + tail.size()), content + tail);
  EXPECT_EQ(readResolvConf(path.c_str(), content.size() + tail.size() - 1), content);
}

TEST_F(ReadResolvConfTest, LongFileIsCutAfterLastCompleteLine) {
  // Cutting at the byte bound would turn 10.0.0.12 into the valid 10.0.0.1.
  const std::string path = write("nameserver 10.0.0.2\nnameserver 10.0.0.12\n");
  EXPECT_EQ(readResolvConf(path.c_str(), 39), "nameserver 10.0.0.2\n");
  EXPECT_EQ(readResolvConf(path.c_str(), 5), "");
  EXPECT_EQ(readResolvConf(path.c_str(), 0), "");
}

}  // namespace
}  // namespace netcheck
