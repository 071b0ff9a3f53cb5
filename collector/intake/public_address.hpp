#pragma once

#include <string>
#include <string_view>

namespace netcheck::collector {

// The answer to the address request: {"ip":"ADDRESS"}, compact, as the
// program reads it.
std::string publicAddressAnswer(std::string_view address);

}  // namespace netcheck::collector
