/*
 * Builds the JSON configuration for a proxy core and reads server addresses back out of it.
 * streamSettings turns string parameters into the transport and security part of an outbound, and
 * clientConfig places a given outbound into a copy of a fixed document with local inbound, DNS and
 * routing. Unsupported security or network names come back as errors, while outboundAddress
 * answers with empty text parts when it finds no address or port.
 */
#include "korvid/appcore/outbound.h"

#include "json_build.h"
#include "korvid/appcore/text.h"

namespace korvid::appcore {

namespace {

// Returns a pointer into params, valid while the entry stays in the map. Null means the key is
// absent, which callers treat differently from a present but empty value.
const std::string* find(const StreamParams& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? nullptr : &it->second;
}

// A string is returned bare because dump() would add quotes; the number 443 becomes the text 443.
std::string valueText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

}  // namespace

// Removes colons and lower-cases the rest, so AB:CD:01 and abcd01 give the same pin.
std::string certificatePin(std::string_view pin) {
  std::string out;
  out.reserve(pin.size());
  for (char c : pin) {
    if (c != ':') out += c;
  }
  return asciiLower(out);
}

// Absent keys get defaults: tcp, no security, path "/". Security is handled before the transport,
// so when both names are unsupported the security error is the one returned.
std::expected<Json, FormatError> streamSettings(const StreamParams& params) {
  std::string network = "tcp";
  if (auto v = find(params, "type")) network = *v;
  if (network == "raw")
    network = "tcp";
  else if (network == "splithttp")
    network = "xhttp";

  std::string security = "none";
  if (auto v = find(params, "security")) security = *v;
  const std::string* host = find(params, "host");
  std::string path = "/";
  if (auto v = find(params, "path")) path = *v;

  // Stays unset when the key is absent, which leaves alpn out of the TLS block; a present but
  // empty value gives an empty array.
  std::optional<Json> alpn;
  if (auto v = find(params, "alpn")) {
    Json list = Json::array();
    size_t start = 0;
    // Empty pieces are skipped: "h2,,http/1.1" gives h2 and http/1.1. After a trailing comma start
    // equals the size, which is still a valid position for substr and yields one last empty piece.
    while (start <= v->size()) {
      auto comma = v->find(',', start);
      std::string piece = v->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (!piece.empty()) list.push_back(piece);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    alpn = std::move(list);
  }

  Json out = objectOf(4);
  out["network"] = network;
  out["security"] = security;

  if (security == "tls") {
    Json tls = objectOf(4);
    // An sni parameter wins even when empty; host is only the fallback. With neither, serverName
    // is left out.
    if (auto sni = find(params, "sni"))
      tls["serverName"] = *sni;
    else if (host)
      tls["serverName"] = *host;
    if (auto fp = find(params, "fp")) tls["fingerprint"] = *fp;
    if (alpn) tls["alpn"] = *alpn;
    if (auto pcs = find(params, "pcs")) tls["pinnedPeerCertSha256"] = certificatePin(*pcs);
    out["tlsSettings"] = std::move(tls);
  } else if (security == "reality") {
    Json reality = objectOf(5);
    auto sni = find(params, "sni");
    // Unlike the TLS branch, host is not consulted here, and serverName, fingerprint and shortId
    // are written even when their parameters are absent.
    reality["serverName"] = sni ? *sni : std::string();
    auto fp = find(params, "fp");
    reality["fingerprint"] = fp ? *fp : std::string("chrome");
    auto pbk = find(params, "pbk");
    // The server's public key cannot be defaulted, so its absence ends the build.
    if (!pbk) return std::unexpected(FormatError{"reality: pbk"});
    reality["publicKey"] = *pbk;
    auto sid = find(params, "sid");
    reality["shortId"] = sid ? *sid : std::string();
    if (auto spx = find(params, "spx")) reality["spiderX"] = *spx;
    out["realitySettings"] = std::move(reality);
  } else if (security != "none") {
    return std::unexpected(FormatError{"security " + security});
  }

  // Shared by ws, httpupgrade and xhttp. Each call returns a new object, to which xhttp then adds
  // its mode.
  auto hostPath = [&] {
    Json s = objectOf(3);
    s["path"] = path;
    if (host) s["host"] = *host;
    return s;
  };
  if (network == "tcp") {
    auto headerType = find(params, "headerType");
    // Only the http header type adds tcpSettings. Path and Host are lists in this format, so the
    // single values are wrapped, and a missing host leaves an empty list.
    if (headerType && *headerType == "http") {
      Json hosts = Json::array();
      if (host) hosts.push_back(*host);
      Json headers = Json::object();
      headers["Host"] = std::move(hosts);
      Json request = Json::object();
      request["path"] = Json::array({path});
      request["headers"] = std::move(headers);
      Json header = Json::object();
      header["type"] = "http";
      header["request"] = std::move(request);
      Json tcp = Json::object();
      tcp["header"] = std::move(header);
      out["tcpSettings"] = std::move(tcp);
    }
  } else if (network == "ws") {
    out["wsSettings"] = hostPath();
  } else if (network == "httpupgrade") {
    out["httpupgradeSettings"] = hostPath();
  } else if (network == "xhttp") {
    Json s = hostPath();
    auto mode = find(params, "mode");
    s["mode"] = mode ? *mode : std::string("auto");
    out["xhttpSettings"] = std::move(s);
  } else if (network == "grpc") {
    Json s = objectOf(2);
    auto service = find(params, "serviceName");
    s["serviceName"] = service ? *service : std::string();
    auto mode = find(params, "mode");
    // False without a mode parameter; only the exact word multi turns it on.
    s["multiMode"] = mode && *mode == "multi";
    out["grpcSettings"] = std::move(s);
  } else {
    return std::unexpected(FormatError{"network " + network});
  }
  return out;
}

namespace {

// Everything of the per-profile document except the remarks and the proxy outbound,
// built once: copying it allocates each container once at its final size.
Json documentTemplate() {
  Json doc = objectOf(5);
  // Holds the place of the key, so clientConfig overwrites a value instead of adding a member.
  doc["remarks"] = nullptr;

  Json dns = objectOf(2);
  dns["queryStrategy"] = "UseIPv4";
  dns["servers"] = Json::array({"1.1.1.1", "1.0.0.1"});
  doc["dns"] = std::move(dns);

  Json sniffing = objectOf(3);
  sniffing["enabled"] = true;
  sniffing["destOverride"] = Json::array({"http", "tls", "quic"});
  sniffing["routeOnly"] = false;
  Json inbound = objectOf(6);
  inbound["tag"] = "socks";
  inbound["listen"] = "127.0.0.1";
  inbound["port"] = 10808;
  inbound["protocol"] = "socks";
  inbound["settings"] = objectOf("udp", true);
  inbound["sniffing"] = std::move(sniffing);
  doc["inbounds"] = arrayOf(std::move(inbound));

  Json direct = objectOf(2);
  direct["tag"] = "direct";
  direct["protocol"] = "freedom";
  Json block = objectOf(2);
  block["tag"] = "block";
  block["protocol"] = "blackhole";
  // Slot 0 is the proxy outbound, filled per profile.
  doc["outbounds"] = Json::array({nullptr, std::move(direct), std::move(block)});

  auto rule = [](const char* key, Json value, const char* tag) {
    Json r = objectOf(3);
    r["type"] = "field";
    r[key] = std::move(value);
    r["outboundTag"] = tag;
    return r;
  };
  Json rules = Json::array();
  rules.get_ref<Json::array_t&>().reserve(4);
  // Order matters because the first matching rule decides: IPv6 is blocked first, then the listed
  // domains and addresses go direct, and the last rule sends the remaining TCP and UDP to the
  // proxy.
  rules.push_back(rule("ip", Json::array({"::/0"}), "block"));
  rules.push_back(rule("domain", Json::array({"geosite:category-bank-ru", "geosite:category-gov-ru"}), "direct"));
  rules.push_back(rule("ip", Json::array({"geoip:private", "geoip:ru"}), "direct"));
  rules.push_back(rule("network", "tcp,udp", "proxy"));
  Json routing = objectOf(2);
  routing["domainStrategy"] = "IPOnDemand";
  routing["rules"] = std::move(rules);
  doc["routing"] = std::move(routing);
  return doc;
}

}  // namespace

Json clientConfig(Json outbound, const std::string& remarks) {
  // Built once, on the first call; each call then edits its own copy, so the template stays
  // unchanged.
  static const Json kTemplate = documentTemplate();
  Json doc = kTemplate;
  doc["remarks"] = remarks;
  // The last routing rule refers to this tag, so a tag already in the outbound is replaced. The
  // outbound must be an object or null, since access by key throws on other JSON types.
  outbound["tag"] = "proxy";
  doc["outbounds"][0] = std::move(outbound);
  return doc;
}

std::string outboundAddress(const Json& outbound) {
  static const Json empty = Json::object();
  const Json* settings = &empty;
  if (outbound.is_object()) {
    auto it = outbound.find("settings");
    if (it != outbound.end() && it->is_object()) settings = &*it;
  }
  const Json* servers = nullptr;
  auto vnext = settings->find("vnext");
  // A null vnext counts as absent and gives way to servers. If the one chosen is not an array,
  // address and port are read from the settings object itself.
  if (vnext != settings->end() && !vnext->is_null()) {
    servers = &*vnext;
  } else {
    auto s = settings->find("servers");
    if (s != settings->end()) servers = &*s;
  }
  const Json* entry = settings;
  if (servers && servers->is_array()) {
    if (servers->empty()) return ":";
    entry = &(*servers)[0];
  }
  if (!entry->is_object()) return ":";
  // Each part stays empty when its key is missing, so a lone port 443 gives ":443".
  std::string address, port;
  if (auto a = entry->find("address"); a != entry->end()) address = valueText(*a);
  if (auto p = entry->find("port"); p != entry->end()) port = valueText(*p);
  return address + ":" + port;
}

}  // namespace korvid::appcore
