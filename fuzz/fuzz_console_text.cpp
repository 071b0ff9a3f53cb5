// Text from a record or an address, as the console takes it: escaped for a
// page it holds no markup and is well-formed UTF-8; a list address read,
// written back and read again gives the same view without errors; a
// cursor word that is taken is the one form encodeCursor writes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "collector/console/filters.hpp"
#include "collector/console/html.hpp"
#include "common/text.hpp"

namespace {

void check(bool ok) {
  if (!ok)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace netcheck::collector;

  const std::string html = escapeHtml(text);
  check(html.find_first_of("<>\"'") == std::string::npos);
  check(html.find("\u202E") == std::string::npos && html.find("\u2066") == std::string::npos);
  for (std::string_view rest = html; !rest.empty();) {
    const std::size_t length = netcheck::utf8SequenceLength(rest);
    check(length > 0);
    rest.remove_prefix(length);
  }

  const ParsedListQuery parsed = parseListQuery(text);
  const std::string written = formatListQuery(parsed.query.filter, parsed.query.cursor);
  const ParsedListQuery again = parseListQuery(written);
  check(again.errors.empty() && again.query == parsed.query);

  if (const auto cursor = decodeCursor(text))
    check(encodeCursor(*cursor) == text);
  return 0;
}
