#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/support/test_support.hpp"

namespace netcheck {
namespace {

using namespace std::string_view_literals;

struct TrimCase {
  const char* name;
  std::string_view input;
  std::string_view expected;
};

class TrimSpaceTest : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimSpaceTest, Trims) {
  EXPECT_EQ(trimSpace(GetParam().input), GetParam().expected);
}

const TrimCase kTrimCases[] = {
    {"Empty", "", ""},
    {"OnlyAsciiSpace", " \t\n\v\f\r", ""},
    {"CRLFTyped", "  一中\r\n", "一中"},
    {"InnerSpaceKept", "\t 第一 中学 \n", "第一 中学"},
    {"IdeographicSpace", "\xe3\x80\x80一中\xe3\x80\x80", "一中"},
    {"NoBreakSpace",
     "\xc2\xa0"
     "a\xc2\xa0",
     "a"},
    {"NextLine",
     "\xc2\x85"
     "a\xc2\x85",
     "a"},
    {"OghamSpace",
     "\xe1\x9a\x80"
     "a\xe1\x9a\x80",
     "a"},
    {"EnQuadAndHairSpace",
     "\xe2\x80\x80"
     "a\xe2\x80\x8a",
     "a"},
    {"LineAndParagraphSeparators",
     "\xe2\x80\xa8"
     "a\xe2\x80\xa9",
     "a"},
    {"NarrowAndMathSpaces",
     "\xe2\x80\xaf"
     "a\xe2\x81\x9f",
     "a"},
    {"MixedRun",
     " \xe3\x80\x80\t\xc2\xa0"
     "a \xe2\x80\x89\r\n",
     "a"},
    {"OnlyUnicodeSpace", "\xe3\x80\x80\xc2\xa0\xe2\x80\xa8", ""},
    // Look-alikes that are not white space.
    {"ZeroWidthSpaceKept",
     "\xe2\x80\x8b"
     "a\xe2\x80\x8b",
     "\xe2\x80\x8b"
     "a\xe2\x80\x8b"},
    {"IdeographicPunctuationKept", "、一中。", "、一中。"},
    {"ChineseEndingInSpaceTailBytesKept", "䀀丠", "䀀丠"},  // E4 80 80, E4 B8 A0
    // Bytes that are not valid UTF-8 are never white space.
    {"LoneTailBytesKept",
     "\xa0"
     "a\x85",
     "\xa0"
     "a\x85"},
    {"InvalidBytesStayWhenSpaceGoes",
     " \xff"
     "a\xc2 ",
     "\xff"
     "a\xc2"},
    {"TruncatedIdeographicSpaceKept",
     "\xe3\x80"
     "a\xe3\x80",
     "\xe3\x80"
     "a\xe3\x80"},
    {"SpaceAfterInvalidLeadGoes", "a\xe3\xc2\xa0", "a\xe3"},
};

INSTANTIATE_TEST_SUITE_P(Cases, TrimSpaceTest, testing::ValuesIn(kTrimCases), test::CaseName());

TEST(SingleLineTest, JoinsLinesAndTrims) {
  const struct {
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"", ""},
      {"\n", ""},
      {"one line", "one line"},
      {"ends in a break\n", "ends in a break"},
      {"first\nsecond\n", "first; second"},
      {"  first \r\n\r\n  second  ", "first; second"},
      {"\xe3\x80\x80\xe8\xaf\x81\xe4\xb9\xa6\n\xe5\xa4\xb1\xe8\xb4\xa5",
       "\xe8\xaf\x81\xe4\xb9\xa6; \xe5\xa4\xb1\xe8\xb4\xa5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(singleLine(c.input), c.expected) << c.input;
  }
}

// What a server sent, shown on the console: every control and every byte
// outside well-formed UTF-8 made visible, all text kept.
TEST(PrintableTextTest, ControlsAndStrayBytesMadeVisible) {
  const struct {
    std::string_view input;
    Lines lines;
    std::string_view expected;
  } cases[] = {
      {"203.0.113.7", Lines::one, "203.0.113.7"},
      {"", Lines::many, ""},
      // Text, Chinese and a backslash included, is kept byte for byte.
      {"\xe5\xad\xa6\xe6\xa0\xa1 a\\b ~", Lines::one, "\xe5\xad\xa6\xe6\xa0\xa1 a\\b ~"},
      // A screen clear and a forged report line stay on the one line.
      {"\x1b[2J1.2.3.4\r\n\xe5\xad\xa6: fake", Lines::one,
       "\\x1b[2J1.2.3.4\\x0d\\x0a\xe5\xad\xa6: fake"},
      {"a\0b\tc\x7f\x08"sv, Lines::one, "a\\x00b\\x09c\\x7f\\x08"},
      // C1 controls as UTF-8 characters (U+0085 next line, U+009B CSI); the
      // neighbours U+007F and U+00A0 on each side: DEL escaped, NBSP kept.
      {"\xc2\x85\xc2\x9b"
       "2J\xc2\x80\xc2\x9f\xc2\xa0",
       Lines::one, "\\u0085\\u009b2J\\u0080\\u009f\xc2\xa0"},
      // Bytes outside well-formed UTF-8: a lone CSI byte, a lone lead, an
      // overlong ESC, a truncated character at the end.
      {"\x9b"
       "2J \xc3 \xc0\x9b \xe5\xad",
       Lines::one, "\\x9b2J \\xc3 \\xc0\\x9b \\xe5\\xad"},
      // A body keeps its lines, a CR LF pair as a line feed, each line after
      // the first marked; a carriage return alone is escaped.
      {"busy\nretry later\r\n", Lines::many, "busy\n  | retry later\n"},
      {"\rfake\r\r\n\x1b]0;t\x07", Lines::many, "\\x0dfake\\x0d\n  | \\x1b]0;t\\x07"},
      // A line that copies one of the program's own cannot start a line.
      {"oops\n\xe4\xb8\x8a\xe6\x8a\xa5", Lines::many, "oops\n  | \xe4\xb8\x8a\xe6\x8a\xa5"},
      {"\n\n", Lines::many, "\n  | \n"},
      {"line\n", Lines::one, "line\\x0a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printableText(c.input, c.lines), c.expected)
        << testing::PrintToString(std::string(c.input));
  }
}

}  // namespace
}  // namespace netcheck
