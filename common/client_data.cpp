/*
 * Turns a ClientData record into a JSON object by walking kClientDataMembers, so that table alone
 * decides which members are sent and in what order. Each value passes through encodeJSONString,
 * which handles ASCII byte by byte and longer UTF-8 sequences whole, so bad input changes the text
 * but never stops the encoding.
 */
#include "common/client_data.hpp"

#include <utility>

#include "common/text.hpp"

namespace netcheck {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// U+2028 and U+2029 end a line in JavaScript, so they never travel raw.
constexpr std::string_view kLineSeparator = "\xe2\x80\xa8";
constexpr std::string_view kParagraphSeparator = "\xe2\x80\xa9";

void appendASCII(std::string& out, unsigned char byte) {
  switch (byte) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    // Escaped so the body is safe to place inside HTML.
    case '<':
      out += "\\u003c";
      return;
    case '>':
      out += "\\u003e";
      return;
    case '&':
      out += "\\u0026";
      return;
    default:
      break;
  }
  if (byte < 0x20) {
    out += "\\u00";
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0f];
    return;
  }
  out += static_cast<char>(byte);
}

// The key is written without escaping, so it must hold nothing that JSON would need escaped; the
// table's keys are plain ASCII names.
void appendMember(std::string& out, std::string_view key, std::string_view value) {
  out += '"';
  out += key;
  out += "\":";
  out += encodeJSONString(value);
}

}  // namespace

std::string encodeJSONString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Where char is signed, a byte from 0x80 up would be negative and pass for ASCII below without
    // this cast.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      appendASCII(out, byte);
      ++i;
      continue;
    }
    const std::size_t length = utf8SequenceLength(text.substr(i));
    if (length == 0) {
      // Only this byte is replaced; the next one may start a valid sequence.
      out += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view sequence = text.substr(i, length);
    if (sequence == kLineSeparator)
      out += "\\u2028";
    else if (sequence == kParagraphSeparator)
      out += "\\u2029";
    else
      out += sequence;
    i += length;
  }
  out += '"';
  return out;
}

std::string encodeClientData(const ClientData& data) {
  std::string out = "{";
  for (const auto& [key, member] : kClientDataMembers) {
    // Only the opening brace is there before the first member, so the comma goes between members
    // only.
    if (out.size() > 1)
      out += ',';
    appendMember(out, key, data.*member);
  }
  out += '}';
  return out;
}

}  // namespace netcheck
