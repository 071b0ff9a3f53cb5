// Any bytes in any field: the record encodes to JSON that a decoder accepts,
// that gives back every field with each byte outside a valid UTF-8 sequence
// replaced by U+FFFD, and that carries no raw <, >, &, U+2028, U+2029 or
// control byte.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/client_data.hpp"

namespace {

constexpr std::string_view kReplacement = "\xef\xbf\xbd";

// Decodes by value rather than by byte ranges, so it checks the encoder's
// validator from another side: the lead byte's high bits fix the length, and
// the value must need that length, lie outside the surrogates and not pass
// U+10FFFF.
std::size_t wellFormedLength(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  std::uint32_t value = 0;
  if (lead < 0x80)
    return 1;
  if ((lead >> 5) == 0x6) {
    length = 2;
    value = lead & 0x1f;
  } else if ((lead >> 4) == 0xe) {
    length = 3;
    value = lead & 0x0f;
  } else if ((lead >> 3) == 0x1e) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length)
    return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xc0) != 0x80)
      return 0;
    value = (value << 6) | (byte & 0x3f);
  }
  constexpr std::array<std::uint32_t, 5> kSmallest = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
    return 0;
  return length;
}

std::string withReplacements(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = wellFormedLength(text.substr(i));
    if (length == 0) {
      out += kReplacement;
      ++i;
    } else {
      out += text.substr(i, length);
      i += length;
    }
  }
  return out;
}

void require(bool condition) {
  if (!condition)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  netcheck::ClientData record;
  std::string* const fields[] = {
      &record.School,         &record.LocalIP, &record.PublicIP,   &record.ConfiguredDNS,
      &record.InterfacesInfo, &record.Routes,  &record.OutboundIF, &record.C4Result,
  };
  for (std::string* field : fields)
    *field = provider.ConsumeRandomLengthString(size);

  const std::string encoded = netcheck::encodeClientData(record);

  for (const char c : encoded) {
    const auto byte = static_cast<unsigned char>(c);
    require(byte >= 0x20 && c != '<' && c != '>' && c != '&');
  }
  require(encoded.find("\xe2\x80\xa8") == std::string::npos);
  require(encoded.find("\xe2\x80\xa9") == std::string::npos);

  const auto decoded = nlohmann::ordered_json::parse(encoded, nullptr, false);
  require(decoded.is_object() && decoded.size() == std::size(fields));
  constexpr std::array<const char*, 8> kKeys = {
      "school",          "local_ip", "public_ip",   "configured_dns",
      "interfaces_info", "routes",   "outbound_if", "c4_result",
  };
  std::size_t index = 0;
  for (const auto& [key, value] : decoded.items()) {
    require(key == kKeys[index]);
    require(value.is_string() && value.get<std::string>() == withReplacements(*fields[index]));
    ++index;
  }
  return 0;
}
