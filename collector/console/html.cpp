/*
 * Builds HTML as one growing string, with escapeHtml standing between outside text and the markup.
 * HtmlWriter escapes text and attribute values, while Markup and Html pieces are appended as they
 * are. Its methods return the writer so that calls can be chained, and nothing here checks that
 * each open is matched by a close.
 */
#include "collector/console/html.hpp"

#include <cstdint>
#include <cstdio>

#include "common/text.hpp"

namespace netcheck::collector {

namespace {

// The code point of the well-formed sequence `bytes` (of its length).
std::uint32_t codePoint(std::string_view bytes) {
  // Going through uint8_t keeps bytes of 0x80 and above from turning negative where char is
  // signed. The masks strip the length and continuation bits: E4 B8 AD gives 0x4E2D.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  switch (bytes.size()) {
    case 1:
      return byte(0);
    case 2:
      return (byte(0) & 0x1FU) << 6 | (byte(1) & 0x3FU);
    case 3:
      return (byte(0) & 0x0FU) << 12 | (byte(1) & 0x3FU) << 6 | (byte(2) & 0x3FU);
    default:
      return (byte(0) & 0x07U) << 18 | (byte(1) & 0x3FU) << 12 | (byte(2) & 0x3FU) << 6 |
             (byte(3) & 0x3FU);
  }
}

// Characters that show nothing, or change how what stands around them is
// shown.
bool hidden(std::uint32_t c) {
  // Tab and line feed stay as they are, but a carriage return counts as hidden. The higher ranges
  // include zero-width characters and the marks that reverse text direction.
  return (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F) || c == 0x061C ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = utf8SequenceLength(text);
    if (length == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      text.remove_prefix(1);
      continue;
    }
    const std::uint32_t c = codePoint(text.substr(0, length));
    // Must come before the hidden test, which would otherwise print [U+000D] at every CRLF line
    // end. A lone carriage return does get printed that way.
    if (c == '\r' && text.size() > 1 && text[1] == '\n') {
      // dropped: the line feed alone ends the line
    } else if (hidden(c)) {
      char visible[16];
      std::snprintf(visible, sizeof visible, "[U+%04X]", static_cast<unsigned>(c));
      out += visible;
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (c == '\'') {
      out += "&#39;";
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

HtmlWriter& HtmlWriter::markup(Markup fixed) {
  out_ += fixed.text();
  return *this;
}

HtmlWriter& HtmlWriter::text(std::string_view value) {
  out_ += escapeHtml(value);
  return *this;
}

HtmlWriter& HtmlWriter::userText(std::string_view value) {
  // bdi isolates the direction of the value, so right-to-left text in it cannot reorder what
  // surrounds it.
  out_ += "<bdi>";
  out_ += escapeHtml(value);
  out_ += "</bdi>";
  return *this;
}

HtmlWriter& HtmlWriter::open(Markup tag, std::initializer_list<Attribute> attributes) {
  out_ += '<';
  out_ += tag.text();
  for (const Attribute& attribute : attributes) {
    out_ += ' ';
    out_ += attribute.name.text();
    out_ += "=\"";
    // The value sits between double quotes, and escapeHtml turns a quote into &quot;, so it cannot
    // end the attribute early.
    out_ += escapeHtml(attribute.value);
    out_ += '"';
  }
  out_ += '>';
  return *this;
}

HtmlWriter& HtmlWriter::close(Markup tag) {
  out_ += "</";
  out_ += tag.text();
  out_ += '>';
  return *this;
}

HtmlWriter& HtmlWriter::element(Markup tag, std::string_view value,
                                std::initializer_list<Attribute> attributes) {
  open(tag, attributes);
  text(value);
  return close(tag);
}

HtmlWriter& HtmlWriter::html(const Html& piece) {
  // Not escaped again, or the tags already in the piece would show up as text.
  out_ += piece.text();
  return *this;
}

}  // namespace netcheck::collector
