#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace netcheck {

// `text` without Unicode white space at either end. Bytes that are not valid
// UTF-8 are never white space.
std::string_view trimSpace(std::string_view text);

std::string join(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace netcheck
