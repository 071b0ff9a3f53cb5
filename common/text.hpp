#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace netcheck {

// Length of the well-formed UTF-8 sequence `text` starts with, or 0 when it
// starts with none (empty text, a stray continuation byte, a truncated
// sequence, an overlong form, a surrogate or a value past U+10FFFF).
std::size_t utf8SequenceLength(std::string_view text);

// Whether all of `text` is well-formed UTF-8 (the empty text is).
bool isValidUTF8(std::string_view text);

// `text` without Unicode white space at either end: ASCII space, tab, LF, VT,
// FF and CR, and U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000. Bytes that are not valid UTF-8 are never white
// space and stay.
std::string_view trimSpace(std::string_view text);

// `text` on one line: trimmed as by trimSpace, and each line break inside it
// (CR or LF, a run of them, with the white space around it) made "; ".
std::string singleLine(std::string_view text);

// Whether a text may span several lines on the console.
enum class Lines { one, many };

// What starts each line after the first of a text shown with Lines::many.
inline constexpr std::string_view kContinuedLine = "  | ";

// `text`, as a server or a peer sent it, made safe to write to a terminal:
// no byte of it can move the cursor, change the terminal's state or start a
// line that looks like the program's own. Each C0 control character and DEL
// is written as "\xHH" (lower-case hex), each C1 control character (U+0080
// to U+009F) as "\u00HH", and each byte that is not part of well-formed
// UTF-8 as "\xHH" too, since a terminal that does not decode UTF-8 takes a
// lone 0x9b as a control. With Lines::many a line feed stays, a carriage
// return right before one is dropped (the pair only ends the line), and
// each line after the first starts with kContinuedLine, so that no line of
// the text looks like one of the program's own. All else, Chinese text and
// backslashes included, is kept as it is.
std::string printableText(std::string_view text, Lines lines);

// `parts` with `separator` between each two; the empty text for no parts.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace netcheck
