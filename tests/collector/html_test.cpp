/*
 * Checks three things in turn: how escapeHtml rewrites single strings, how HtmlWriter mixes
 * escaped values with literal markup, and whether the content security policy fits the console's
 * style sheet. The escaping tests compare complete outputs where they can, so both a missing
 * escape and a double one fail. The policy test recomputes the style's hash with libsodium instead
 * of trusting the stored constant.
 */
#include "collector/console/html.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "collector/console/headers.hpp"

namespace netcheck::collector {
namespace {

struct EscapeCase {
  const char* name;
  // A std::string because the NUL case passes an explicit length of 3; a C string would end after
  // "a".
  std::string in;
  std::string out;
};

TEST(EscapeHtml, Table) {
  // Bytes that are not UTF-8 become one U+FFFD each, not one per sequence: F4 90 80 80 expects
  // four.
  const EscapeCase cases[] = {
      {"markup", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"quotes end no attribute", "a\" onmouseover='x'", "a&quot; onmouseover=&#39;x&#39;"},
      {"entity not decoded twice", "&lt;&amp;", "&amp;lt;&amp;amp;"},
      {"chinese kept", "北京市第一中学", "北京市第一中学"},
      {"right-to-left override", "abc\u202Etxt.exe", "abc[U+202E]txt.exe"},
      {"isolates", "\u2066x\u2069", "[U+2066]x[U+2069]"},
      {"embeddings and marks", "\u202A\u200F\u061C", "[U+202A][U+200F][U+061C]"},
      {"zero width and bom", "a\u200Bb\uFEFF", "a[U+200B]b[U+FEFF]"},
      {"line separator", "a\u2028b", "a[U+2028]b"},
      {"C0 and C1 controls", std::string("\x1B[2J\x7F") + "\u0085", "[U+001B][2J[U+007F][U+0085]"},
      {"nul byte", std::string("a\0b", 3), "a[U+0000]b"},
      {"tab and line feed kept, CR before LF dropped", "a\tb\r\nc\rd", "a\tb\nc[U+000D]d"},
      {"stray continuation byte", "a\x80z", "a\uFFFDz"},
      {"truncated sequence", "\xE5\x8C", "\uFFFD\uFFFD"},
      {"overlong slash", "\xC0\xAF", "\uFFFD\uFFFD"},
      {"surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"lead byte eats no markup", "\xE5<b>", "\uFFFD&lt;b&gt;"},
  };
  for (const EscapeCase& c : cases)
    EXPECT_EQ(escapeHtml(c.in), c.out) << c.name;
}

TEST(EscapeHtml, LongNameEscapedWhole) {
  std::string name;
  // Each round adds 12 bytes, so the loop stops at 65544, just past 64 KiB.
  while (name.size() < 64 * 1024)
    name += "<\"学校\u202E>";
  const std::string out = escapeHtml(name);
  EXPECT_EQ(out.find_first_of("<>\""), std::string::npos);
  EXPECT_EQ(out.find("\u202E"), std::string::npos);
  // Escapes are longer than what they replace, so output cut to the input's length would fail.
  EXPECT_GT(out.size(), name.size());
}

TEST(HtmlWriter, ValuesEscapedMarkupKept) {
  HtmlWriter inner;
  inner.element("td", "<i>");
  const Html piece = std::move(inner).finish();

  // The finished piece goes in through html() unchanged: its "&lt;i&gt;" must not turn into
  // "&amp;lt;i&amp;gt;".
  HtmlWriter page;
  page.markup("<table>")
      .open("tr", {{"class", "x\"><script>"}, {"title", "'"}})
      .html(piece)
      .open("td")
      .userText("\u202Eevil")
      .close("td")
      .close("tr")
      .markup("</table>");
  EXPECT_EQ(std::move(page).finish().text(),
            "<table><tr class=\"x&quot;&gt;&lt;script&gt;\" title=\"&#39;\"><td>&lt;i&gt;</td>"
            "<td><bdi>[U+202E]evil</bdi></td></tr></table>");
}

TEST(SecurityHeaders, PolicyAllowsExactlyTheStyle) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(kConsoleStyle.data()),
                     kConsoleStyle.size());
  // Room for the terminating NUL is included: 32 digest bytes give 44 characters, so 45 in all.
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  // Any edit to kConsoleStyle needs a new kStyleHash, or browsers refuse the style.
  EXPECT_EQ(kStyleHash, "sha256-" + std::string(base64));
  EXPECT_NE(kContentSecurityPolicy.find("style-src '" + std::string(kStyleHash) + "';"),
            std::string_view::npos);
  for (const std::string_view directive :
       {"default-src 'none'", "form-action 'self'", "frame-ancestors 'none'", "base-uri 'none'"})
    EXPECT_NE(kContentSecurityPolicy.find(directive), std::string_view::npos) << directive;
  // With no script-src, scripts fall back to default-src 'none'.
  EXPECT_EQ(kContentSecurityPolicy.find("script-src"), std::string_view::npos);
  EXPECT_EQ(kContentSecurityPolicy.find("unsafe"), std::string_view::npos);
}

}  // namespace
}  // namespace netcheck::collector
