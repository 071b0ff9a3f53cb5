/*
 * Checks a proposed account name and words the reason for refusing it.
 */
#include "collector/base/account_name.hpp"

#include "collector/base/limits.hpp"
#include "common/text.hpp"

namespace netcheck::collector {

std::string accountNameProblem(std::string_view name) {
  if (name.empty() || name.size() > kAccountNameMaxBytes)
    return "an account's name is 1 to " + std::to_string(kAccountNameMaxBytes) + " bytes";
  if (!isValidUTF8(name))
    return "an account's name must be UTF-8";
  for (const char c : name) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and be refused as a
    // control character; the cast prevents that.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f)
      return "an account's name may hold no spaces or control characters";
  }
  return "";
}

}  // namespace netcheck::collector
