#pragma once

#include <string>
#include <string_view>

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

// The wire form: one compact JSON object, members in field order, every
// member present, each value a JSON string (see encodeJSONString).
std::string encodeClientData(const ClientData& data);

// `text` as a quoted JSON string. Writes \" \\ \b \f \n \r \t, \u00xx for
// other control bytes, \u003c \u003e \u0026 for < > &, \u2028 and \u2029
// escaped, other valid UTF-8 raw, and \ufffd for every byte that is not part
// of a valid UTF-8 sequence.
std::string encodeJSONString(std::string_view text);

}  // namespace netcheck
