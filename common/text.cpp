#include "common/text.hpp"

namespace netcheck {

namespace {

// The UTF-8 forms of every white-space character. None of them begins with a
// continuation byte, so where one of these byte runs opens or closes a text it
// is always a whole, well-formed character there, never the tail of another.
constexpr std::string_view kSpaces[] = {
    " ",
    "\t",
    "\n",
    "\v",
    "\f",
    "\r",
    "\xc2\x85",
    "\xc2\xa0",
    "\xe1\x9a\x80",
    "\xe2\x80\x80",
    "\xe2\x80\x81",
    "\xe2\x80\x82",
    "\xe2\x80\x83",
    "\xe2\x80\x84",
    "\xe2\x80\x85",
    "\xe2\x80\x86",
    "\xe2\x80\x87",
    "\xe2\x80\x88",
    "\xe2\x80\x89",
    "\xe2\x80\x8a",
    "\xe2\x80\xa8",
    "\xe2\x80\xa9",
    "\xe2\x80\xaf",
    "\xe2\x81\x9f",
    "\xe3\x80\x80",
};

std::size_t leadingSpaceLength(std::string_view text) {
  for (const std::string_view space : kSpaces) {
    if (text.starts_with(space))
      return space.size();
  }
  return 0;
}

std::size_t trailingSpaceLength(std::string_view text) {
  for (const std::string_view space : kSpaces) {
    if (text.ends_with(space))
      return space.size();
  }
  return 0;
}

bool isContinuation(unsigned char byte) {
  return byte >= 0x80 && byte <= 0xbf;
}

}  // namespace

std::size_t utf8SequenceLength(std::string_view text) {
  if (text.empty())
    return 0;
  const auto byteAt = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byteAt(0);
  if (lead < 0x80)
    return 1;

  // The lead byte fixes the length; narrowing the second byte's range for
  // E0, ED, F0 and F4 shuts out overlong forms, surrogates and values past
  // U+10FFFF.
  std::size_t length = 0;
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0)
      secondLow = 0xa0;
    if (lead == 0xed)
      secondHigh = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0)
      secondLow = 0x90;
    if (lead == 0xf4)
      secondHigh = 0x8f;
  } else {
    return 0;  // a continuation byte, C0, C1 or F5 to FF
  }

  if (text.size() < length)
    return 0;
  if (byteAt(1) < secondLow || byteAt(1) > secondHigh)
    return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!isContinuation(byteAt(i)))
      return 0;
  }
  return length;
}

bool isValidUTF8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = utf8SequenceLength(text);
    if (length == 0)
      return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string_view trimSpace(std::string_view text) {
  while (const std::size_t length = leadingSpaceLength(text))
    text.remove_prefix(length);
  while (const std::size_t length = trailingSpaceLength(text))
    text.remove_suffix(length);
  return text;
}

std::string singleLine(std::string_view text) {
  std::string out;
  text = trimSpace(text);
  while (!text.empty()) {
    const std::size_t lineBreak = text.find_first_of("\r\n");
    out += trimSpace(text.substr(0, lineBreak));
    if (lineBreak == std::string_view::npos)
      break;
    out += "; ";
    text = trimSpace(text.substr(lineBreak));
  }
  return out;
}

std::string printableText(std::string_view text, Lines lines) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto hex = [](unsigned char byte) {
    return std::string{kHex[byte >> 4], kHex[byte & 0x0f]};
  };
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    const std::size_t length = utf8SequenceLength(text);
    if (lines == Lines::many && text.starts_with("\r\n"))
      text.remove_prefix(1);  // the pair only ends the line
    const bool lineEnd = lines == Lines::many && text.starts_with('\n');
    if (lineEnd) {
      text.remove_prefix(1);
      out += '\n';
      // A line that follows is marked: none can pass for one of the
      // program's own.
      if (!text.empty())
        out += kContinuedLine;
    } else if (length == 1 && byte >= 0x20 && byte != 0x7f) {
      out += text.front();
      text.remove_prefix(1);
    } else if (length <= 1) {  // C0, DEL, or a byte outside well-formed UTF-8
      out += "\\x" + hex(byte);
      text.remove_prefix(1);
    } else if (byte == 0xc2 && static_cast<unsigned char>(text[1]) <= 0x9f) {  // C1
      out += "\\u00" + hex(static_cast<unsigned char>(text[1]));
      text.remove_prefix(2);
    } else {
      out += text.substr(0, length);
      text.remove_prefix(length);
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0)
      out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace netcheck
