/*
 * Builds the small JSON answer by hand, leaving the quoting and escaping to encodeJSONString.
 */
#include "collector/intake/public_address.hpp"

#include "common/client_data.hpp"

namespace netcheck::collector {

std::string publicAddressAnswer(std::string_view address) {
  std::string answer = "{\"ip\":";
  answer += encodeJSONString(address);
  answer += '}';
  return answer;
}

}  // namespace netcheck::collector
