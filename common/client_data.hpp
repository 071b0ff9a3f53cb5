#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace netcheck {

// The one record a run produces; uploaded as JSON. Every field is text and an
// absent value is the empty text. The fields keep the record's own names
// (upper camel case, abbreviations in capitals), unlike other members here, so
// that each reads as the JSON key it is sent under (LocalIP is "local_ip").
struct ClientData {
  std::string School;
  std::string LocalIP;
  std::string PublicIP;
  std::string ConfiguredDNS;
  std::string InterfacesInfo;
  std::string Routes;
  std::string OutboundIF;
  std::string C4Result;
};

// The record's members with their JSON names, in the wire order: the one
// list of them that the encoder, the collection server's check and its
// console read.
inline constexpr std::array<std::pair<std::string_view, std::string ClientData::*>, 8>
    kClientDataMembers{{
        {"school", &ClientData::School},
        {"local_ip", &ClientData::LocalIP},
        {"public_ip", &ClientData::PublicIP},
        {"configured_dns", &ClientData::ConfiguredDNS},
        {"interfaces_info", &ClientData::InterfacesInfo},
        {"routes", &ClientData::Routes},
        {"outbound_if", &ClientData::OutboundIF},
        {"c4_result", &ClientData::C4Result},
    }};

// The wire form: one compact JSON object, members in field order, every
// member present, each value a JSON string (see encodeJSONString).
std::string encodeClientData(const ClientData& data);

// `text` as a quoted JSON string. Writes \" \\ \b \f \n \r \t, \u00xx for
// other control bytes, \u003c \u003e \u0026 for < > &, \u2028 and \u2029
// escaped, other valid UTF-8 raw, and \ufffd for every byte that is not part
// of a valid UTF-8 sequence.
std::string encodeJSONString(std::string_view text);

}  // namespace netcheck
