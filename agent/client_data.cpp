#include "agent/client_data.hpp"

namespace netcheck {

std::string encodeJSONString(std::string_view text) {
  return "\"" + std::string(text) + "\"";  // TODO(record): escaping
}

std::string encodeClientData(const ClientData& data) {
  std::string out = "{";
  out += "\"school\":" + encodeJSONString(data.School);
  out += ",\"local_ip\":" + encodeJSONString(data.LocalIP);
  out += ",\"public_ip\":" + encodeJSONString(data.PublicIP);
  out += ",\"configured_dns\":" + encodeJSONString(data.ConfiguredDNS);
  out += ",\"interfaces_info\":" + encodeJSONString(data.InterfacesInfo);
  out += ",\"routes\":" + encodeJSONString(data.Routes);
  out += ",\"outbound_if\":" + encodeJSONString(data.OutboundIF);
  out += ",\"c4_result\":" + encodeJSONString(data.C4Result);
  out += "}";
  return out;
}

}  // namespace netcheck
