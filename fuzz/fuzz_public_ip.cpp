// Any bytes as the body of a public-address answer: the decoder must not
// crash or hang, and its result must agree with a whole-document reading of
// the same first JSON value.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "agent/server/public_ip.hpp"

namespace {

bool isIPIgnoringCase(const std::string& key) {
  return key.size() == 2 && (key[0] | 0x20) == 'i' && (key[1] | 0x20) == 'p';
}

std::string textOf(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::string got = netcheck::decodePublicIP(body);

  // Reading from a stream stops after the first value, as the decoder does.
  nlohmann::json value;
  try {
    std::istringstream in(body);
    in >> value;
  } catch (const nlohmann::json::exception&) {
    require(got.empty());
    return 0;
  }
  if (!value.is_object()) {
    require(got.empty());
    return 0;
  }
  if (const auto exact = value.find("ip"); exact != value.end()) {
    require(got == textOf(*exact));
    return 0;
  }
  std::size_t keys = 0;
  bool gotIsACandidate = got.empty();
  std::string only;
  for (const auto& [key, member] : value.items()) {
    if (isIPIgnoringCase(key)) {
      ++keys;
      only = textOf(member);
      gotIsACandidate = gotIsACandidate || got == only;
    }
  }
  // With several spellings the last in the body counts, which the object
  // (sorted by key) no longer shows; the result must still be one of them.
  require(keys == 1 ? got == only : keys == 0 ? got.empty() : gotIsACandidate);
  return 0;
}
