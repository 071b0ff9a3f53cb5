// netcheck-collector: the collection server. Everything but this lives in
// the layers below (collector/commands/ at the top).
#include <iostream>
#include <string>
#include <vector>

#include "collector/commands/commands.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return netcheck::collector::runCollector(arguments, std::cout, std::cerr);
}
