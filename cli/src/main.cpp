/*
 * Turns the process arguments into a list and hands it to one of two command runners. With the
 * state option built in, state commands run under a Qt core application; the rest goes to the
 * plain runner.
 */
#include <iostream>
#include <string>
#include <vector>

#include "korvid/cli/commands.h"

#ifdef KORVIDCTL_WITH_STATE
#include <QCoreApplication>

#include "korvid/cli/state_commands.h"
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::ios::sync_with_stdio(false);
#ifdef KORVIDCTL_WITH_STATE
  if (!args.empty() && korvid::cli::isStateCommand(args[0])) {
    // No window and no platform plugin: a core application is enough for timers and sockets.
    QCoreApplication app(argc, argv);
    return korvid::cli::runState(args, std::cin, std::cout, std::cerr);
  }
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    // The plain usage comes first, so the state commands read as its continuation.
    int code = korvid::cli::run(args, std::cin, std::cout, std::cerr);
    std::cout << korvid::cli::stateUsage();
    return code;
  }
#endif
  return korvid::cli::run(args, std::cin, std::cout, std::cerr);
}
