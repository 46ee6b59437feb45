#include <iostream>
#include <string>
#include <vector>

#include "korvid/cli/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::ios::sync_with_stdio(false);
  return korvid::cli::run(args, std::cin, std::cout, std::cerr);
}
