// servers, probe, import, add, remove and refresh: the server list and the subscription.
#include "session.h"

#include <array>
#include <iostream>
#include <iterator>

#include "korvid/appcore/format.h"
#include "korvid/appcore/links.h"
#include "korvid/appcore/text.h"
#include "korvid/appstate/import_links.h"

namespace korvid::cli {

using appcore::Json;
using appstate::ConnStatus;

int Session::servers(const std::vector<std::string>& args) {
  bool json = false;
  for (const auto& a : args) {
    if (a != "--json") return usage("unknown option for servers: " + a);
    json = true;
  }
  const Json pings = loadPings();
  const auto subList = state_->serverList().subscriptionServers();
  const auto list = state_->serverList().servers();
  const QString selected = state_->settings().selected();
  const QStringList favourites = state_->settings().favorites();
  const std::optional<std::string> active =
      state_->connection().status() == ConnStatus::on && state_->connection().activeName()
          ? std::optional(str(*state_->connection().activeName()))
          : std::nullopt;
  if (json) {
    Json arr = Json::array();
    for (size_t i = 0; i < list.size(); ++i) {
      const auto& p = list[i];
      auto e = appstate::endpointOf(p);
      Json item = Json::object();
      item["name"] = p.name;
      item["source"] = i < subList.size() ? "subscription" : "manual";
      item["address"] = e ? Json(e->address + ":" + std::to_string(e->port)) : Json(nullptr);
      item["selected"] = selected.toStdString() == p.name;
      item["favorite"] = favourites.contains(QString::fromStdString(p.name));
      item["active"] = active == p.name;
      auto it = pings.find(p.name);
      item["probe"] = it != pings.end() ? *it : Json(nullptr);
      arr.push_back(std::move(item));
    }
    out_ << arr.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
    return kExitOk;
  }
  if (list.empty()) {
    out_ << "no servers: add some with 'korvidctl add' or 'korvidctl import'\n";
    return kExitOk;
  }
  std::vector<std::array<std::string, 5>> rows{{"", "NAME", "SOURCE", "ADDRESS", "LATENCY"}};
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& p = list[i];
    auto e = appstate::endpointOf(p);
    std::string mark;
    mark += active == p.name ? "*" : " ";
    mark += selected.toStdString() == p.name ? ">" : " ";
    mark += favourites.contains(QString::fromStdString(p.name)) ? "+" : " ";
    rows.push_back({mark, name(p.name), i < subList.size() ? "subscription" : "manual",
                    e ? name(e->address + ":" + std::to_string(e->port)) : "", name(latency(pings, p.name))});
  }
  std::array<size_t, 5> w{};
  for (const auto& r : rows) {
    for (size_t c = 0; c < 5; ++c) w[c] = std::max(w[c], width(r[c]));
  }
  for (const auto& r : rows) {
    std::string line;
    for (size_t c = 0; c < 5; ++c) {
      line += r[c];
      if (c + 1 < 5) line += std::string(w[c] - width(r[c]) + 2, ' ');
    }
    while (line.ends_with(' ')) line.pop_back();
    out_ << line << "\n";
  }
  out_ << list.size() << " servers (* connected, > chosen, + favourite)\n";
  return kExitOk;
}

int Session::probe(const std::vector<std::string>&) {
  if (state_->serverList().servers().empty()) return fail("no servers to measure");
  await(state_->serverList().probeServers());
  if (state_->connection().daemonMissing()) return daemonDown();
  if (state_->serverList().pings().empty() && state_->connection().lastError())
    return fail(printable(*state_->connection().lastError()));
  savePings(state_->serverList().pings());
  for (const auto& [n, r] : state_->serverList().pings()) {
    out_ << name(n) << ": ";
    if (r.ok) {
      out_ << r.ttfbMs << " ms";
      if (r.bytes > 0 && r.ms > 0) out_ << ", " << appcore::speed("en", double(r.bytes) * 1000.0 / double(r.ms));
    } else {
      out_ << "failed (" << printable(r.error) << ")";
    }
    out_ << "\n";
  }
  auto best = appstate::pickBest(state_->serverList().pings(), state_->settings().favorites());
  if (best) out_ << "best: " << name(*best) << "\n";
  return kExitOk;
}

int Session::import(const std::vector<std::string>& args) {
  bool yes = false;
  std::optional<std::string> text;
  for (const auto& a : args) {
    if (a == "--yes" || a == "-y") {
      yes = true;
    } else if (!text) {
      text = a;
    } else {
      return usage("import takes one address");
    }
  }
  if (!text) return usage("import needs a subscription address");
  if (*text == "-") {
    // The address carries the subscription's secret token, which a command line would show to
    // every user of the machine.
    std::string line;
    std::getline(in_, line);
    text = std::string(appcore::trim(line));
    if (text->empty()) return fail("no subscription address on standard input");
  }
  auto uri = appstate::parseImportLink(*text);
  if (!uri) return fail("not a subscription address (an https:// link is needed)");
  const bool replacing = state_->serverList().subUrl() && *state_->serverList().subUrl() != *uri;
  if (!yes && !appstate::isTrusted(*uri)) {
    return fail("this link points to " + printable(str(uri->host().toLower())) +
                ", not to the KorvidVPN site; run again with --yes to add it anyway");
  }
  if (!yes && replacing) return fail("a subscription is already added; run again with --yes to replace it");
  auto error = await(state_->serverList().importLink(*uri));
  if (error) {
    err_ << "korvidctl: " << appcore::subErrorText("en", *error) << "\n";
    return kExitSubError;
  }
  out_ << "subscription imported: " << state_->serverList().subscriptionServers().size() << " servers\n";
  return kExitOk;
}

int Session::add(const std::vector<std::string>& args) {
  if (args.empty()) return usage("add needs share links (or - to read them from standard input)");
  std::string text;
  for (const auto& a : args) {
    if (a == "-") {
      text += std::string(std::istreambuf_iterator<char>(in_), std::istreambuf_iterator<char>()) + "\n";
    } else if (auto link = appstate::parseServerDeepLink(a)) {
      text += *link + "\n";
    } else {
      text += a + "\n";
    }
  }
  text = appcore::sanitizeUtf8(text);
  if (appcore::profilesFromLinks(text).empty()) return fail("no usable share link found");
  const int added = await(state_->serverList().addLinks(text));
  out_ << "servers added: " << added << "\n";
  return kExitOk;
}

int Session::remove(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage("remove takes one server name");
  for (const auto& p : state_->serverList().manualServers()) {
    if (p.name == args[0]) {
      await(state_->serverList().removeManual(p));
      out_ << "removed " << name(p.name) << "\n";
      return kExitOk;
    }
  }
  for (const auto& p : state_->serverList().subscriptionServers()) {
    if (p.name == args[0]) return fail("\"" + name(p.name) + "\" comes from the subscription and cannot be removed");
  }
  return fail("no added server named \"" + name(args[0]) + "\"");
}

int Session::refresh(const std::vector<std::string>&) {
  if (!state_->serverList().subUrl()) return fail("no subscription; add one with 'korvidctl import URL'");
  await(state_->serverList().refresh());
  if (state_->serverList().subError()) {
    err_ << "korvidctl: " << appcore::subErrorText("en", *state_->serverList().subError()) << "\n";
    return kExitSubError;
  }
  out_ << "subscription refreshed: " << state_->serverList().subscriptionServers().size() << " servers\n";
  return kExitOk;
}

}  // namespace korvid::cli
