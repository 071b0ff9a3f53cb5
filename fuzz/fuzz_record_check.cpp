// Any bytes as an upload's body: the check never crashes, takes a body only
// when it is exactly the byte form of the record it gives back (a U+FFFD
// escaped or raw aside), and refuses with a one-line reason otherwise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "collector/intake/record_check.hpp"
#include "common/client_data.hpp"

namespace {

void require(bool condition) {
  if (!condition)
    std::abort();
}

// `text` with every "\ufffd" escape written as the raw U+FFFD it stands
// for; a backslash escaped before "ufffd" is left alone.
std::string rawReplacements(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && text.substr(i, 6) == "\\ufffd") {
      out += "\xef\xbf\xbd";
      i += 5;
    } else if (text[i] == '\\' && i + 1 < text.size()) {
      out += text.substr(i, 2);
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto check = netcheck::collector::checkRecord(body, "application/json");
  if (check.refusal == netcheck::collector::Refusal::none) {
    require(check.reason.empty());
    require(rawReplacements(netcheck::encodeClientData(check.record)) == rawReplacements(body));
  } else {
    require(check.refusal == netcheck::collector::Refusal::badRecord);
    require(!check.reason.empty() && check.reason.find('\n') == std::string::npos);
  }
  return 0;
}
