#include "korvid/daemon/sanitize.h"

#include "korvid/daemon/json_tree.h"

namespace korvid::daemon {

namespace {

JsonValue silentLog() {
  JsonValue log = JsonValue::object();
  log.set("loglevel", JsonValue::string("none"));
  log.set("access", JsonValue::string("none"));
  JsonValue no;
  no.kind = JsonValue::Kind::boolean;
  log.set("dnsLog", no);
  return log;
}

const char* kindName(JsonValue::Kind kind) {
  switch (kind) {
    case JsonValue::Kind::array: return "array";
    case JsonValue::Kind::string: return "string";
    case JsonValue::Kind::number: return "number";
    case JsonValue::Kind::boolean: return "bool";
    default: return "value";
  }
}

}  // namespace

Result<std::string> sanitize(std::string_view config) {
  auto parsed = parseJson(config, JsonTrailing::ignored);
  if (!parsed) return std::unexpected(Error{"bad config: " + parsed.error().message});
  JsonValue root = std::move(*parsed);
  if (root.kind == JsonValue::Kind::null) root = JsonValue::object();
  if (!root.isObject()) {
    return std::unexpected(Error{std::string("bad config: json: cannot unmarshal ") + kindName(root.kind) +
                                 " into Go value of type map[string]interface {}"});
  }
  const JsonValue* chosen = nullptr;
  if (const JsonValue* inbounds = root.find("inbounds");
      inbounds && inbounds->kind == JsonValue::Kind::array) {
    for (const auto& in : inbounds->items) {
      if (!in.isObject()) continue;
      const JsonValue* protocol = in.find("protocol");
      if (protocol && protocol->kind == JsonValue::Kind::string && protocol->text == "tun") {
        chosen = &in;
        break;
      }
    }
  }
  if (!chosen) return std::unexpected(Error{std::string("bad config: no tun inbound")});
  JsonValue tun = *chosen;
  JsonValue settings = JsonValue::object();
  if (const JsonValue* old = tun.find("settings"); old && old->isObject()) settings = *old;
  settings.set("name", JsonValue::string(std::string(kTunName)));
  tun.set("settings", std::move(settings));
  JsonValue inbounds;
  inbounds.kind = JsonValue::Kind::array;
  inbounds.items.push_back(std::move(tun));
  root.set("inbounds", std::move(inbounds));
  root.erase("api");
  root.erase("metrics");
  root.set("log", silentLog());
  return writeSortedJson(root);
}

Result<std::string> probeConfig(std::string_view profile) {
  auto parsed = parseJson(profile, JsonTrailing::rejected);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->isObject()) return std::unexpected(Error{std::string("profile is not a JSON object")});
  JsonValue root = std::move(*parsed);
  root.erase("inbounds");
  root.erase("api");
  root.erase("metrics");
  root.set("log", silentLog());
  return writeSortedJson(root);
}

}  // namespace korvid::daemon
