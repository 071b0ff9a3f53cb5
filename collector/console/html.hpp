#pragma once

// HTML for the console, built so that no page can forget to escape: every
// value handed to HtmlWriter is escaped, and markup comes only from the
// program's own string literals (Markup, whose constructor runs at compile
// time) or from another HtmlWriter's finished Html.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace netcheck::collector {

// Markup written in the program's source: a tag or attribute name, a
// fragment of fixed markup. Its constructor is consteval, so text read at
// run time can never become one.
class Markup {
 public:
  consteval Markup(const char* text) : text_(text) {}       // NOLINT: implicit from literals
  consteval Markup(std::string_view text) : text_(text) {}  // NOLINT: and from constants
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// `text` for a text node or a quoted attribute value: & < > " ' as
// entities; each byte that is not part of well-formed UTF-8 as U+FFFD; and
// every character that could hide or reorder what is shown written out
// visibly as "[U+XXXX]": C0 controls other than tab and line feed, DEL,
// C1 controls, the bidirectional embeddings, overrides and isolates
// (U+202A to U+202E, U+2066 to U+2069), the marks U+061C, U+200E and
// U+200F, the zero-width characters U+200B to U+200D, U+2060 to U+2064 and
// U+FEFF, and the line and paragraph separators U+2028 and U+2029. A carriage
// return right before a line feed is dropped.
std::string escapeHtml(std::string_view text);

// A finished piece of HTML: made only by HtmlWriter.
class Html {
 public:
  Html() = default;
  const std::string& text() const { return text_; }

 private:
  friend class HtmlWriter;
  explicit Html(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// One attribute: a name from the source, a value escaped when written.
struct Attribute {
  Markup name;
  std::string_view value;
};

// Builds HTML in order. Tags and attribute names are Markup; every text and
// attribute value is escaped.
class HtmlWriter {
 public:
  // Fixed markup from the source.
  HtmlWriter& markup(Markup fixed);
  // A text node, escaped.
  HtmlWriter& text(std::string_view value);
  // Text from a record: escaped, inside <bdi> so that right-to-left text in
  // it cannot reorder what stands around it.
  HtmlWriter& userText(std::string_view value);
  // <TAG NAME="VALUE" ...>
  HtmlWriter& open(Markup tag, std::initializer_list<Attribute> attributes = {});
  // </TAG>
  HtmlWriter& close(Markup tag);
  // <TAG ...>TEXT</TAG>, the text escaped.
  HtmlWriter& element(Markup tag, std::string_view value,
                      std::initializer_list<Attribute> attributes = {});
  // A piece another writer finished.
  HtmlWriter& html(const Html& piece);

  Html finish() && { return Html(std::move(out_)); }

 private:
  std::string out_;
};

}  // namespace netcheck::collector
