#include "korvid/cli/command_table.h"

namespace korvid::cli {

const CommandInfo* findCommand(std::string_view name) {
  for (const auto& c : kCommandTable) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string usageLines(bool state, bool first) {
  std::string out;
  for (const auto& c : kCommandTable) {
    if (c.state != state) continue;
    out += first && out.empty() ? "usage: korvidctl " : "       korvidctl ";
    out += c.synopsis;
    out += "\n";
  }
  return out;
}

}  // namespace korvid::cli
