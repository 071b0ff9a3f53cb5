#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace netcheck::collector {

// netcheck-collector with `arguments` (without the program's name): parses
// them over the configuration file and runs the command. Output goes to
// `out`, messages to `err`. The exit status: 0 done, 1 failed, 2 bad usage
// or configuration.
int runCollector(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

// The same, `in` standing for standard input: `user add` and `user passwd`
// read the password from the terminal on descriptor 0 when `inIsTerminal`,
// else one line of `in`.
int runCollector(const std::vector<std::string>& arguments, std::istream& in, bool inIsTerminal,
                 std::ostream& out, std::ostream& err);

}  // namespace netcheck::collector
