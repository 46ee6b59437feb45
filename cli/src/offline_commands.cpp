// parse and tunnel-config: a subscription or a profile configuration in, its reading out.
#include "offline_commands.h"

#include <array>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>

#include "korvid/appcore/links.h"
#include "korvid/appcore/net.h"
#include "korvid/appcore/text.h"
#include "korvid/appcore/tunnel_config.h"
#include "korvid/cli/commands.h"

namespace korvid::cli {

using appcore::Json;

namespace {

std::string readAll(std::istream& in) {
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Invalid bytes would make the output unwritable as JSON; they read as U+FFFD.
  return appcore::sanitizeUtf8(text);
}

// Splits "--name=value" and "--name value" forms; returns false when the value is missing.
struct OptionReader {
  const std::vector<std::string>& args;
  size_t i = 1;

  bool done() const { return i >= args.size(); }
  // When the current argument is option `name`, stores its value and advances.
  std::optional<bool> take(std::string_view name, std::string& value) {
    const std::string& a = args[i];
    if (a == name) {
      if (i + 1 >= args.size()) return false;
      value = args[i + 1];
      i += 2;
      return true;
    }
    if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') {
      value = a.substr(name.size() + 1);
      ++i;
      return true;
    }
    return std::nullopt;
  }
  bool flag(std::string_view name) {
    if (args[i] != name) return false;
    ++i;
    return true;
  }
};

Json names(const std::vector<appcore::Profile>& profiles) {
  Json list = Json::array();
  for (const auto& p : profiles) list.push_back(p.name);
  return list;
}

Json subscriptionJson(const appcore::Subscription& sub) {
  Json profiles = Json::array();
  for (const auto& p : sub.profiles) {
    Json item = Json::object();
    item["name"] = p.name;
    item["link"] = p.link ? Json(*p.link) : Json(nullptr);
    item["config"] = p.config;
    item["notice"] = p.isNotice();
    item["balancer"] = p.isBalancer();
    profiles.push_back(std::move(item));
  }
  Json sections = Json::array();
  for (const auto& s : sub.sections()) {
    Json item = Json::object();
    item["title"] = s.title ? Json(*s.title) : Json(nullptr);
    item["servers"] = names(s.servers);
    sections.push_back(std::move(item));
  }
  Json doc = Json::object();
  doc["profiles"] = std::move(profiles);
  doc["info"] = sub.info.toJson();
  doc["status"] = std::string(appcore::statusName(sub.status()));
  doc["blocked"] = sub.isBlocked();
  doc["servers"] = names(sub.servers());
  doc["notices"] = sub.notices();
  doc["sections"] = std::move(sections);
  return doc;
}

// Protocol and address of the outbound that carries a profile's traffic.
std::pair<std::string, std::string> describe(const appcore::Profile& p) {
  if (p.isNotice()) return {"notice", ""};
  auto outbounds = p.config.find("outbounds");
  if (outbounds == p.config.end() || !outbounds->is_array()) return {"?", ""};
  for (const auto& o : *outbounds) {
    if (!o.is_object()) continue;
    auto protocol = o.find("protocol");
    std::string name = protocol != o.end() && protocol->is_string() ? protocol->get<std::string>() : "?";
    if (name == "freedom" || name == "blackhole" || name == "dns") continue;
    std::string address = appcore::outboundAddress(o);
    if (address == ":") address.clear();
    return {name, address};
  }
  return {"?", ""};
}

void printTable(const appcore::Subscription& sub, std::ostream& out) {
  std::vector<std::array<std::string, 3>> rows{{"NAME", "PROTOCOL", "ADDRESS"}};
  for (const auto& p : sub.profiles) {
    auto [protocol, address] = describe(p);
    rows.push_back({printable(p.name), printable(protocol), printable(address)});
  }
  size_t w0 = 0, w1 = 0;
  for (const auto& r : rows) {
    w0 = std::max(w0, width(r[0]));
    w1 = std::max(w1, width(r[1]));
  }
  for (const auto& r : rows) {
    out << r[0] << std::string(w0 - width(r[0]) + 2, ' ') << r[1] << std::string(w1 - width(r[1]) + 2, ' ') << r[2];
    out << "\n";
  }
  out << sub.servers().size() << " servers, " << sub.notices().size() << " notices, status "
      << appcore::statusName(sub.status()) << "\n";
}

}  // namespace

int parseCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  OptionReader opts{args};
  bool json = false;
  std::optional<std::string> headersFile;
  while (!opts.done()) {
    std::string value;
    if (opts.flag("--json")) {
      json = true;
    } else if (auto got = opts.take("--headers", value)) {
      if (!*got) return usage(err, "--headers needs a file");
      headersFile = value;
    } else {
      return usage(err, "unknown option for parse: " + args[opts.i]);
    }
  }

  appcore::Headers headers;
  if (headersFile) {
    std::ifstream file(*headersFile, std::ios::binary);
    if (!file) {
      err << "korvidctl: cannot read headers file " << *headersFile << "\n";
      return kExitFailure;
    }
    headers = readHeaderLines(readAll(file));
  }
  std::string body = readAll(in);
  auto sub = appcore::parseSubscription(body, headers);
  if (!sub) {
    err << sub.error().text() << "\n";
    return kExitSubError;
  }
  if (json) {
    out << subscriptionJson(*sub).dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
  } else {
    printTable(*sub, out);
  }
  return kExitOk;
}

int tunnelConfigCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  OptionReader opts{args};
  std::set<std::string> nets, processes;
  while (!opts.done()) {
    std::string value;
    if (auto got = opts.take("--exclude-net", value)) {
      if (!*got) return usage(err, "--exclude-net needs a network");
      auto net = appcore::normalizeNet(value);
      if (!net)
        return usage(err, "not an address or network: " + value + " (use an address like 1.2.3.4 or 1.2.3.0/24)");
      nets.insert(*net);
    } else if (auto got = opts.take("--exclude-process", value)) {
      if (!*got) return usage(err, "--exclude-process needs a program name");
      if (value.empty()) return usage(err, "empty program name");
      processes.insert(value);
    } else {
      return usage(err, "unknown option for tunnel-config: " + args[opts.i]);
    }
  }

  std::string text = readAll(in);
  if (appcore::jsonTooDeep(text)) {
    err << "korvidctl: configuration nests too deeply\n";
    return kExitFailure;
  }
  Json config = Json::parse(text, nullptr, false);
  if (config.is_discarded()) {
    err << "korvidctl: configuration is not valid JSON\n";
    return kExitFailure;
  }
  if (!config.is_object()) {
    err << "korvidctl: configuration is not a JSON object\n";
    return kExitFailure;
  }
  appcore::Profile profile{"", std::move(config), std::nullopt};
  auto result = appcore::prepareConfig(profile, nets, processes, appcore::tunSettings());
  if (!result) {
    err << "korvidctl: bad configuration: " << result.error().message << "\n";
    return kExitFailure;
  }
  out << *result << "\n";
  return kExitOk;
}

}  // namespace korvid::cli
