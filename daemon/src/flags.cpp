#include "korvid/daemon/flags.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "korvid/daemon/quote_text.h"

namespace korvid::daemon {

// Works on the text alone, without looking at the file system. "/a/../../b" becomes "/b",
// "../a/./b/" becomes "../a/b", and "a/.." becomes ".".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      // A ".." cancels the part before it unless that is itself a kept "..". With nothing to
      // cancel, it is dropped at the root and kept in a relative path.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

namespace {

std::string usage(const char* program, const Options& defaults) {
  std::string u = std::string("Usage of ") + program + ":\n";
  u += "  -geo string\n    \tdir with geoip.dat and geosite.dat";
  if (!defaults.geo.empty()) u += " (default " + quoteText(defaults.geo) + ")";
  u += "\n  -net-commands\n    \trun ip and nft for routing and the firewall instead of doing it in-process";
  u += "\n  -resume\n    \tstart the tunnel of the last start again at start-up (default true)";
  u += "\n  -sock string\n    \tcontrol socket";
  if (!defaults.sock.empty()) u += " (default " + quoteText(defaults.sock) + ")";
  u += "\n  -state string\n    \tdir for the tunnel to resume and the lockdown setting";
  if (!defaults.state.empty()) u += " (default " + quoteText(defaults.state) + ")";
  u += "\n";
  return u;
}

// The spellings Go's flag package takes for a boolean.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

std::variant<Options, int> parseFlags(int argc, char** argv, std::string& err) {
  Options opts;
  const char* runtime = std::getenv("RUNTIME_DIRECTORY");
  opts.sock = cleanPath(std::string(runtime ? runtime : "") + (runtime && *runtime ? "/" : "") + "ctl.sock");
  // Several directories come separated by colons; the first is ours.
  if (const char* state = std::getenv("STATE_DIRECTORY"); state && *state) {
    std::string_view first(state);
    opts.state = std::string(first.substr(0, first.find(':')));
  }
  const Options defaults = opts;
  const char* program = argc > 0 ? argv[0] : "korvidd";
  auto failWith = [&](const std::string& message) {
    err = message + "\n" + usage(program, defaults);
    return 2;
  };
  for (int i = 1; i < argc;) {
    std::string_view s = argv[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failWith("bad flag syntax: " + std::string(s));
    ++i;
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "net-commands" || name == "resume") {
      auto on = hasValue ? parseBool(value) : std::optional<bool>(true);
      if (!on) {
        return failWith("invalid boolean value " + quoteText(value) + " for -" + std::string(name) + ": parse error");
      }
      (name == "resume" ? opts.resume : opts.netCommands) = *on;
      continue;
    }
    if (name != "sock" && name != "geo" && name != "state") {
      if (name == "h" || name == "help") {
        err = usage(program, defaults);
        return 0;
      }
      return failWith("flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      if (i >= argc) return failWith("flag needs an argument: -" + std::string(name));
      value = argv[i++];
    }
    (name == "sock" ? opts.sock : name == "geo" ? opts.geo : opts.state) = value;
  }
  return opts;
}

}  // namespace korvid::daemon
