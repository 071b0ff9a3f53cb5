#pragma once

#include <string>
#include <string_view>

namespace netcheck {

// The address in a public-address answer body, or the empty text.
//
// Only the body's first JSON value is read; whatever follows it is ignored.
// That value must be an object. Its member keyed exactly "ip" is taken, or,
// when there is none, a member whose key is "ip" in any letter case; among
// several candidates of the same kind the last one counts. A string value is
// returned as received; any other value, a missing member, a body that is
// not JSON or whose first value is not an object give the empty text.
std::string decodePublicIP(std::string_view body);

}  // namespace netcheck
