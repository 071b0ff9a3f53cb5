#pragma once

#include <string>
#include <string_view>

namespace netcheck::collector {

// Why `name` cannot name a console account (empty when it can): from 1 to
// kAccountNameMaxBytes bytes of UTF-8, without spaces or control
// characters, so that it reads the same on every page and in every log.
// `user add` and the console's accounts page both take names by it.
std::string accountNameProblem(std::string_view name);

}  // namespace netcheck::collector
