// korvidctl's entry for the commands that need nothing but the core: dispatch, help, and the
// terminal-safe text helpers every command group uses.
#include "korvid/cli/commands.h"

#include <iostream>
#include <map>
#include <sstream>

#include "korvid/appcore/text.h"
#include "korvid/cli/command_table.h"
#include "offline_commands.h"

namespace korvid::cli {

int usage(std::ostream& err, std::string_view problem) {
  err << "korvidctl: " << problem << "\n" << usageLines(false, true);
  return kExitUsage;
}

size_t width(std::string_view text) {
  size_t n = 0, pos = 0;
  while (pos < text.size()) {
    appcore::nextCodePoint(text, pos);
    ++n;
  }
  return n;
}

// Server names come from the subscription: control characters (terminal escape sequences
// among them) are shown as U+FFFD rather than sent to the user's terminal.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = appcore::nextCodePoint(text, pos);
    appcore::appendUtf8(out, cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) ? char32_t{0xFFFD} : cp);
  }
  return out;
}

appcore::Headers readHeaderLines(std::string_view text) {
  appcore::Headers headers;
  std::map<std::string, size_t> index;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name(appcore::trim(std::string_view(line).substr(0, colon)));
    std::string value(appcore::trim(std::string_view(line).substr(colon + 1)));
    if (name.empty()) continue;
    // Repeats of the same name are joined; names that differ in case stay separate
    // entries, and the subscription reader lets the later one win.
    if (auto it = index.find(name); it != index.end()) {
      headers[it->second].second += ", " + value;
    } else {
      index[name] = headers.size();
      headers.emplace_back(name, value);
    }
  }
  return headers;
}

int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  if (args.empty()) return usage(err, "no command");
  try {
    if (args[0] == "parse") return parseCommand(args, in, out, err);
    if (args[0] == "tunnel-config") return tunnelConfigCommand(args, in, out, err);
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
      out << usageLines(false, true);
      return kExitOk;
    }
  } catch (const std::exception& e) {
    err << "korvidctl: " << e.what() << "\n";
    return kExitFailure;
  }
  return usage(err, "unknown command: " + args[0]);
}

}  // namespace korvid::cli
