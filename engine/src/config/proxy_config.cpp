#include "config/proxy_config.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "config/json_read.h"
#include "crypto/crypto.h"
#include "korvid/common/text.h"
#include "proto/client_hello.h"
#include "proto/reality.h"
#include "proto/shadowsocks.h"
#include "proto/vless.h"

namespace korvid::engine::config {

namespace {

using namespace json_read;

// A text or a list of texts, as a list.
std::vector<std::string> texts(const json* v) {
  // Whatever is neither a text nor a list gives an empty list, and entries that are not texts are
  // skipped: ["h2", 5] yields just "h2". A caller therefore cannot tell a missing member from one
  // of the wrong type.
  std::vector<std::string> out;
  if (!v) return out;
  if (v->is_string()) out.push_back(v->get<std::string>());
  if (v->is_array()) {
    for (const auto& e : *v) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
  }
  return out;
}

// The port may be a JSON integer or a decimal text. n starts at -1, so a missing member, a wrong
// type and a failed conversion all end in the same range check, which also makes the final
// narrowing cast lossless.
Result<std::uint16_t> portOf(const json& server, const std::string& what) {
  const json* p = find(server, "port");
  long long n = -1;
  if (p && p->is_number_integer()) n = p->get<long long>();
  if (p && p->is_string()) {
    // stoll throws both on text without digits and on a number too large for long long; either way
    // the port counts as missing.
    try {
      std::size_t used = 0;
      n = std::stoll(p->get<std::string>(), &used);
      // stoll stops quietly at the first character it cannot use. "443x" converts to 443 with used
      // at 3 against a size of 4, and is refused for that difference.
      if (used != p->get<std::string>().size()) n = -1;
    } catch (...) {
      n = -1;
    }
  }
  if (n < 1 || n > 65535) return std::unexpected(refuse(what + ": the server port is missing or out of range"));
  return static_cast<std::uint16_t>(n);
}

// The first entry of "vnext" or "servers"; some writers put the server
// straight into "settings".
const json* firstServer(const json& settings, const char* list) {
  // Only the first entry counts. An empty list, or one that starts with something other than an
  // object, falls through to the flat form, which is recognised by its "address" member. The
  // pointer returned leads into settings, so that JSON must outlive it.
  if (const json* l = find(settings, list); l && l->is_array() && !l->empty() && (*l)[0].is_object()) return &(*l)[0];
  if (find(settings, "address")) return &settings;
  return nullptr;
}

// Text that goes into an HTTP request as it stands: a CR or LF there would
// start a header (or a request) of the text's own making.
bool fitsHttp(std::string_view text, bool spaces) {
  // The cast to unsigned char matters where char is signed: bytes of 0x80 and above, as in UTF-8
  // text, would otherwise be negative and be taken for control characters. A tab is refused even
  // when spaces are allowed.
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || (!spaces && u == ' ')) return false;
  }
  return true;
}

Result<transport::RealitySettings> parseReality(const json* rs) {
  if (!rs || !rs->is_object()) return std::unexpected(refuse("reality: realitySettings are missing"));
  transport::RealitySettings out;
  out.serverName = stringOr(*rs, "serverName");
  out.fingerprint = stringOr(*rs, "fingerprint", "chrome");
  if (out.fingerprint.empty()) out.fingerprint = "chrome";
  if (!proto::tls::fingerprintByName(out.fingerprint))
    return std::unexpected(refuse("reality: fingerprint \"" + out.fingerprint + "\" is not supported"));
  std::string key = stringOr(*rs, "publicKey");
  if (key.empty()) key = stringOr(*rs, "password");
  auto raw = crypto::base64Decode(key);
  if (key.empty() || !raw || raw->size() != 32)
    return std::unexpected(refuse("reality: publicKey must be 32 bytes in URL-safe base64"));
  out.publicKey = std::move(*raw);
  auto shortId = proto::reality::parseShortId(stringOr(*rs, "shortId"));
  if (!shortId) return std::unexpected(refuse("reality: shortId must be up to 16 hex digits, an even count"));
  out.shortId = std::move(*shortId);
  out.spiderX = stringOr(*rs, "spiderX", "/");
  if (out.spiderX.empty() || out.spiderX[0] != '/') out.spiderX = "/" + out.spiderX;
  // Both go into the request of a visit to the real site, the name also into
  // XHTTP's Host.
  if (!fitsHttp(out.serverName, false) || !fitsHttp(out.spiderX, false))
    return std::unexpected(refuse("reality: serverName and spiderX must not hold spaces or control characters"));
  if (find(*rs, "mldsa65Verify")) return std::unexpected(refuse("reality: mldsa65Verify is not supported"));
  return out;
}

// A count as a number, "lo-hi", or {"from": lo, "to": hi}.
Result<transport::Range> parseRange(const json* v, const std::string& what, transport::Range fallback) {
  // An absent value keeps the caller's fallback. parseXhttp passes the value already in its
  // settings for the plain ranges, but an empty Range for those under xmux.
  if (!v || v->is_null()) return fallback;
  auto bad = [&] { return std::unexpected(refuse(what + " must be a number or a range \"lo-hi\"")); };
  auto number = [](std::string_view t) -> long long {
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    // Only digits are let through, so a sign gives -1 as well. The limit of 15 digits keeps stoll
    // within long long, so it cannot throw here.
    if (t.empty() || t.size() > 15 || t.find_first_not_of("0123456789") != std::string_view::npos) return -1;
    return std::stoll(std::string(t));
  };
  // Both bounds start out invalid, so an object that lacks "from" or "to" is refused by the check
  // at the end.
  long long lo = -1, hi = -1;
  if (v->is_number_integer()) {
    lo = hi = v->get<long long>();
  } else if (v->is_string()) {
    std::string t = v->get<std::string>();
    auto dash = t.find('-');
    // Without a dash the position is npos and substr takes the whole text: "500" gives 500 for
    // both bounds, "100-1000" gives 100 and 1000. "-5" has its dash at 0, which leaves an empty
    // lower part, hence -1 and a refusal.
    lo = number(std::string_view(t).substr(0, dash));
    hi = dash == std::string::npos ? lo : number(std::string_view(t).substr(dash + 1));
  } else if (v->is_object()) {
    const json* from = find(*v, "from");
    const json* to = find(*v, "to");
    if (from && from->is_number_integer()) lo = from->get<long long>();
    if (to && to->is_number_integer()) hi = to->get<long long>();
  } else {
    return bad();
  }
  if (lo < 0 || hi < lo) return bad();
  return transport::Range{static_cast<std::uint64_t>(lo), static_cast<std::uint64_t>(hi)};
}

// A missing block is no error and leaves the defaults in out. After a refusal out may be half
// filled, so the caller must drop it, as parseStreamSettings does.
Result<void> parseGrpc(const json* g, StreamSettings& out) {
  if (!g || !g->is_object()) return {};
  out.serviceName = stringOr(*g, "serviceName");
  if (const json* m = find(*g, "multiMode"); m && m->is_boolean()) out.multiMode = m->get<bool>();
  out.authority = stringOr(*g, "authority");
  out.userAgent = stringOr(*g, "user_agent");
  if (!fitsHttp(out.authority, false) || !fitsHttp(out.userAgent, true)) {
    return std::unexpected(refuse("grpc: authority and user_agent must be single lines of text"));
  }
  // Zero, negative and non-integer values leave the interval as it was. A positive one is raised
  // to at least 10 seconds: 3 becomes 10, 60 stays 60.
  if (const json* t = find(*g, "idle_timeout"); t && t->is_number_integer() && t->get<long long>() > 0) {
    // Servers answer pings more often than this with GOAWAY.
    out.pingInterval = std::chrono::seconds(std::max<long long>(10, t->get<long long>()));
  }
  if (const json* t = find(*g, "health_check_timeout"); t && t->is_number_integer() && t->get<long long>() > 0) {
    out.pingTimeout = std::chrono::seconds(t->get<long long>());
  }
  return {};
}

constexpr std::uint64_t kMaxPadding = 64 * 1024;
constexpr std::uint64_t kMaxPost = 16u << 20;

Result<void> parseXhttp(const json* x, StreamSettings& out) {
  if (!x || !x->is_object()) return {};
  if (const json* e = find(*x, "extra"); e && e->is_object()) {
    // Links put the same keys in "extra"; they count as if given directly.
    json merged = *e;
    for (const auto& [k, v] : x->items()) {
      if (k != "extra") merged[k] = v;
    }
    return parseXhttp(&merged, out);
  }
  out.path = stringOr(*x, "path", "/");
  out.host = stringOr(*x, "host");
  out.mode = stringOr(*x, "mode", "auto");
  if (out.mode.empty()) out.mode = "auto";
  if (out.mode != "auto" && out.mode != "packet-up" && out.mode != "stream-up" && out.mode != "stream-one") {
    return std::unexpected(refuse("xhttp: mode \"" + out.mode + "\" is not supported"));
  }
  if (!fitsHttp(out.path, false) || !fitsHttp(out.host, false)) {
    return std::unexpected(refuse("xhttp: path and host must not hold spaces or control characters"));
  }
  if (const json* h = find(*x, "headers"); h && h->is_object()) {
    for (const auto& [name, value] : h->items()) {
      if (!value.is_string()) continue;
      if (name.empty() || !fitsHttp(name, false) || name.find(':') != std::string::npos ||
          !fitsHttp(value.get<std::string>(), true)) {
        return std::unexpected(refuse("xhttp: header names and values must be single lines of text"));
      }
      std::string lower = common::asciiLower(name);
      // The Host comes from "host"; a header of that name would send two.
      if (lower == "host") continue;
      out.headers.emplace_back(lower, value.get<std::string>());
    }
  }
  auto padding = parseRange(find(*x, "xPaddingBytes"), "xhttp: xPaddingBytes", out.padding);
  if (!padding) return std::unexpected(padding.error());
  // Every request carries this much padding, made afresh.
  if (padding->hi > kMaxPadding)
    return std::unexpected(refuse("xhttp: xPaddingBytes must be at most " + std::to_string(kMaxPadding)));
  out.padding = *padding;
  auto maxPost = parseRange(find(*x, "scMaxEachPostBytes"), "xhttp: scMaxEachPostBytes", out.maxPost);
  if (!maxPost) return std::unexpected(maxPost.error());
  if (maxPost->lo == 0) return std::unexpected(refuse("xhttp: scMaxEachPostBytes must be above 0"));
  // A tunnel's writes queue up to this much before they wait for the POSTs.
  if (maxPost->hi > kMaxPost)
    return std::unexpected(refuse("xhttp: scMaxEachPostBytes must be at most " + std::to_string(kMaxPost)));
  out.maxPost = *maxPost;
  auto interval = parseRange(find(*x, "scMinPostsIntervalMs"), "xhttp: scMinPostsIntervalMs", out.postInterval);
  if (!interval) return std::unexpected(interval.error());
  out.postInterval = *interval;
  if (const json* n = find(*x, "noGRPCHeader"); n && n->is_boolean()) out.noGrpcHeader = n->get<bool>();
  if (const json* d = find(*x, "downloadSettings"); d && !d->empty()) {
    return std::unexpected(refuse("xhttp: downloadSettings (a separate download server) is not supported"));
  }
  if (const json* m = find(*x, "xmux"); m && m->is_object()) {
    auto& xm = out.xmux;
    auto take = [&](const char* key, transport::Range& r) -> Result<void> {
      auto v = parseRange(find(*m, key), std::string("xhttp: xmux ") + key, transport::Range{});
      if (!v) return std::unexpected(v.error());
      r = *v;
      return {};
    };
    for (auto [key, r] : {std::pair{"maxConcurrency", &xm.maxConcurrency},
                          {"maxConnections", &xm.maxConnections},
                          {"cMaxReuseTimes", &xm.maxReuse},
                          {"hMaxRequestTimes", &xm.maxRequests},
                          {"hMaxReusableSecs", &xm.reusableSecs}}) {
      auto ok = take(key, *r);
      if (!ok) return ok;
    }
    if (!xm.maxConcurrency.unset() && !xm.maxConnections.unset()) {
      return std::unexpected(refuse("xhttp: xmux maxConcurrency and maxConnections exclude each other"));
    }
  }
  return {};
}

}  // namespace

// The match is exact and case-sensitive. A name added here also needs its branch in
// parseProxySettings, which otherwise treats it as a protocol with a "servers" list and a
// password.
bool isProxyProtocol(const std::string& p) {
  return p == "vless" || p == "vmess" || p == "trojan" || p == "shadowsocks" || p == "hysteria";
}

Result<StreamSettings> parseStreamSettings(const json* ss) {
  StreamSettings out;
  if (!ss || !ss->is_object()) return out;
  std::string network = stringOr(*ss, "network", "tcp");
  if (network.empty() || network == "raw") network = "tcp";
  if (network == "splithttp") network = "xhttp";
  if (network != "tcp" && network != "ws" && network != "httpupgrade" && network != "hysteria" && network != "grpc" &&
      network != "xhttp") {
    return std::unexpected(refuse("transport \"" + network + "\" is not supported"));
  }
  out.network = network;
  std::string security = stringOr(*ss, "security", "none");
  if (security == "tls") {
    out.tls = true;
    if (const json* t = find(*ss, "tlsSettings"); t && t->is_object()) {
      if (const json* sn = find(*t, "serverName"); sn && sn->is_string()) {
        out.tlsSettings.serverName = sn->get<std::string>();
        out.tlsSettings.hasServerName = true;
        // It stands in for a missing Host or authority of ws, httpupgrade,
        // gRPC and XHTTP.
        if (!fitsHttp(out.tlsSettings.serverName, false))
          return std::unexpected(refuse("tls: serverName must not hold spaces or control characters"));
      }
      out.tlsSettings.fingerprint = stringOr(*t, "fingerprint");
      out.tlsSettings.alpn = texts(find(*t, "alpn"));
      for (std::string pin : texts(find(*t, "pinnedPeerCertSha256"))) {
        // Comma-separated, with or without colons, any case.
        std::size_t start = 0;
        while (start <= pin.size()) {
          auto comma = pin.find(',', start);
          std::string one = pin.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
          std::string clean;
          for (char c : one) {
            if (c == ':' || c == ' ') continue;
            clean += common::asciiLower(c);
          }
          if (!clean.empty()) {
            if (clean.size() != 64 || clean.find_first_not_of("0123456789abcdef") != std::string::npos) {
              return std::unexpected(refuse("tls: pinnedPeerCertSha256 must be hex SHA-256 values"));
            }
            out.tlsSettings.pins.push_back(clean);
          }
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      }
    }
  } else if (security == "reality") {
    out.reality = true;
    auto reality = parseReality(find(*ss, "realitySettings"));
    if (!reality) return std::unexpected(reality.error());
    out.realitySettings = std::move(*reality);
  } else if (security != "none" && !security.empty()) {
    return std::unexpected(refuse("security \"" + security + "\" is not supported"));
  }
  if (const json* so = find(*ss, "sockopt"); so && so->is_object()) {
    if (const json* d = find(*so, "dialerProxy"); d && !d->empty()) {
      return std::unexpected(refuse("sockopt dialerProxy is not supported"));
    }
  }
  if (network == "tcp") {
    const json* tcp = find(*ss, "tcpSettings");
    if (!tcp) tcp = find(*ss, "rawSettings");
    if (tcp && tcp->is_object()) {
      if (const json* h = find(*tcp, "header"); h && h->is_object()) {
        std::string type = stringOr(*h, "type", "none");
        if (type == "http") {
          out.httpHeader = true;
          if (const json* req = find(*h, "request"); req && req->is_object()) {
            out.httpPaths = texts(find(*req, "path"));
            if (const json* hd = find(*req, "headers"); hd && hd->is_object()) out.httpHosts = texts(find(*hd, "Host"));
          }
          for (const auto* list : {&out.httpPaths, &out.httpHosts}) {
            for (const auto& text : *list) {
              if (!fitsHttp(text, false))
                return std::unexpected(
                    refuse("tcp: the http header's path and Host must not hold spaces or control characters"));
            }
          }
        } else if (type != "none") {
          return std::unexpected(refuse("tcp header \"" + type + "\" is not supported"));
        }
      }
    }
  } else if (network == "grpc") {
    auto grpc = parseGrpc(find(*ss, "grpcSettings"), out);
    if (!grpc) return std::unexpected(grpc.error());
  } else if (network == "xhttp") {
    const json* x = find(*ss, "xhttpSettings");
    if (!x) x = find(*ss, "splithttpSettings");
    auto xhttp = parseXhttp(x, out);
    if (!xhttp) return std::unexpected(xhttp.error());
    const auto& alpn = out.tlsSettings.alpn;
    if (out.tls && alpn.size() == 1 && alpn[0] == "h3") {
      return std::unexpected(refuse("xhttp: HTTP/3 (alpn \"h3\") is not supported"));
    }
  } else if (network == "ws" || network == "httpupgrade") {
    const json* t = find(*ss, network == "ws" ? "wsSettings" : "httpupgradeSettings");
    if (t && t->is_object()) {
      out.path = stringOr(*t, "path", "/");
      if (out.path.empty()) out.path = "/";
      if (out.path.front() != '/') out.path.insert(out.path.begin(), '/');
      out.host = stringOr(*t, "host");
      if (out.host.empty()) {
        if (const json* hd = find(*t, "headers"); hd && hd->is_object()) out.host = stringOr(*hd, "Host");
      }
      if (!fitsHttp(out.path, false) || !fitsHttp(out.host, false))
        return std::unexpected(refuse(network + ": path and host must not hold spaces or control characters"));
    }
  }
  return out;
}

namespace {

// "443", "20000-30000", "443,8443,9000-9010": every port named, in order.
Result<std::vector<std::uint16_t>> parsePortList(const json& v) {
  // A value that is neither integer nor text becomes an empty text, which the loop refuses because
  // its only part holds no number. A trailing comma is refused for the same reason.
  std::string text = v.is_number_integer() ? std::to_string(v.get<long long>())
                     : v.is_string()       ? v.get<std::string>()
                                           : "";
  std::vector<std::uint16_t> out;
  auto number = [](std::string_view t) -> long long {
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    if (t.empty() || t.size() > 5 || t.find_first_not_of("0123456789") != std::string_view::npos) return -1;
    return std::stoll(std::string(t));
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view part =
        std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    std::size_t dash = part.find('-');
    long long lo = number(part.substr(0, dash));
    long long hi = dash == std::string_view::npos ? lo : number(part.substr(dash + 1));
    // The three tests together keep both ends within 1 to 65535, and the -1 that number returns
    // for bad text fails them too. A reversed range such as "9010-9000" is refused.
    if (lo < 1 || hi > 65535 || hi < lo) {
      return std::unexpected(refuse("hysteria: udpHop ports \"" + text + "\" are not ports or port ranges"));
    }
    if (out.size() + static_cast<std::size_t>(hi - lo + 1) > 65535) break;
    // The counter is wider than a port on purpose: a 16-bit one would wrap from 65535 to 0 and
    // never end. Ports named twice are kept twice.
    for (long long p = lo; p <= hi; ++p) out.push_back(static_cast<std::uint16_t>(p));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// A rate as "100 mbps" or a number of megabits per second; in bytes per second.
std::optional<std::uint64_t> parseRate(const json& v) {
  if (v.is_number() && v.get<double>() >= 0) return static_cast<std::uint64_t>(v.get<double>() * 1e6 / 8);
  if (!v.is_string()) return std::nullopt;
  std::string t = v.get<std::string>();
  std::size_t used = 0;
  double n = 0;
  try {
    n = std::stod(t, &used);
  } catch (...) {
    return std::nullopt;
  }
  std::string unit;
  for (char c : t.substr(used)) {
    if (c != ' ') unit += common::asciiLower(c);
  }
  // Bits per second, as links and panels write them; a bare number is megabits.
  static const std::pair<const char*, double> units[] = {
      {"", 1e6 / 8}, {"bps", 1.0 / 8}, {"kbps", 1e3 / 8}, {"mbps", 1e6 / 8}, {"gbps", 1e9 / 8}};
  for (auto& [name, scale] : units) {
    if (unit == name && n >= 0) return static_cast<std::uint64_t>(n * scale);
  }
  return std::nullopt;
}

// The hysteria outbound: version 2 only, its password in hysteriaSettings,
// QUIC under TLS; ports to hop across and rates in finalmask.quicParams.
Result<void> parseHysteria(const json& ob, ProxySettings& out) {
  // Relies on parseProxySettings having refused missing settings and having filled out.stream; the
  // pointer is used below without another check.
  const json* settings = find(ob, "settings");
  if (const json* v = find(*settings, "version"); v && !(v->is_number_integer() && v->get<int>() == 2)) {
    return std::unexpected(refuse("hysteria: only version 2 is supported"));
  }
  const json* ss = find(ob, "streamSettings");
  // No default is passed for the network here, so leaving it out is refused as well, although
  // parseStreamSettings would take that for "tcp".
  if (!ss || !ss->is_object() || stringOr(*ss, "network") != "hysteria") {
    return std::unexpected(refuse("hysteria: streamSettings must say network \"hysteria\""));
  }
  if (!out.stream.tls) return std::unexpected(refuse("hysteria: security must be \"tls\""));
  // QUIC needs an application protocol in its handshake; "h3" is filled in only when the
  // configuration names none.
  if (out.stream.tlsSettings.alpn.empty()) out.stream.tlsSettings.alpn = {"h3"};
  const json* hs = find(*ss, "hysteriaSettings");
  if (hs && hs->is_object()) {
    if (const json* v = find(*hs, "version"); v && !(v->is_number_integer() && v->get<int>() == 2)) {
      return std::unexpected(refuse("hysteria: only version 2 is supported"));
    }
    out.password = stringOr(*hs, "auth");
    if (const json* o = find(*hs, "obfs"); o && !o->empty()) {
      return std::unexpected(refuse("hysteria: obfuscation (salamander) is not supported"));
    }
    // Both spellings are read in this order, so "downMbps" wins when the two are given.
    for (const char* key : {"down", "downMbps"}) {
      if (const json* d = find(*hs, key)) {
        auto rate = parseRate(*d);
        if (!rate) return std::unexpected(refuse(std::string("hysteria: ") + key + " is not a rate"));
        out.stream.receiveRate = *rate;
      }
    }
  }
  // "auth" takes precedence, and the password in settings is the fallback. Only when both are
  // empty is the outbound refused.
  if (out.password.empty()) out.password = stringOr(*settings, "password");
  if (out.password.empty()) return std::unexpected(refuse("hysteria: the auth password is missing"));
  if (const json* fm = find(*ss, "finalmask"); fm && fm->is_object()) {
    // Packet obfuscation lives beside quicParams; a server that expects it
    // would see nothing but noise from us.
    if (const json* udp = find(*fm, "udp"); udp && !udp->empty()) {
      return std::unexpected(refuse("hysteria: obfuscation (salamander) is not supported"));
    }
    const json* qp = find(*fm, "quicParams");
    const json* hop = qp && qp->is_object() ? find(*qp, "udpHop") : nullptr;
    if (hop && hop->is_object()) {
      const json* ports = find(*hop, "ports");
      if (!ports) ports = find(*hop, "port");
      if (ports) {
        auto list = parsePortList(*ports);
        if (!list) return std::unexpected(list.error());
        out.stream.hopPorts = std::move(*list);
      }
      if (const json* iv = find(*hop, "interval")) {
        std::string text = iv->is_number_integer() ? std::to_string(iv->get<long long>())
                           : iv->is_string()       ? iv->get<std::string>()
                                                   : "";
        int lo = 0, hi = 0;
        char dash = 0;
        // The count of converted fields tells the forms apart: "30" gives 1 and sets both bounds
        // to 30, "5-10" gives 3 with a dash between, and "30s" gives 2 and is refused.
        int got = std::sscanf(text.c_str(), "%d%c%d", &lo, &dash, &hi);
        if (got == 1) hi = lo;
        // Hopping faster than every few seconds breaks more than it hides.
        if ((got != 1 && !(got == 3 && dash == '-')) || lo < 5 || hi < lo) {
          return std::unexpected(refuse("hysteria: udpHop interval \"" + text + "\" must be seconds, 5 or more"));
        }
        out.stream.hopMin = std::chrono::seconds(lo);
        out.stream.hopMax = std::chrono::seconds(hi);
      }
    }
  }
  return {};
}

}  // namespace

Result<ProxySettings> parseProxySettings(const json& ob, const std::string& protocol) {
  ProxySettings out;
  out.protocol = protocol;
  const json* settings = find(ob, "settings");
  if (!settings || !settings->is_object())
    return std::unexpected(refuse("outbound \"" + protocol + "\" has no settings"));
  // The two families differ in layout: these keep their credentials in a "users" list inside the
  // server entry, the others use "servers" with a password.
  bool vnext = protocol == "vless" || protocol == "vmess";
  const json* server = firstServer(*settings, vnext ? "vnext" : "servers");
  if (!server) return std::unexpected(refuse("outbound \"" + protocol + "\" has no server"));
  out.address = stringOr(*server, "address");
  if (out.address.empty()) return std::unexpected(refuse(protocol + ": the server address is missing"));
  // An IPv6 literal may come in brackets, as in a URL; it is stored without them.
  if (out.address.size() >= 2 && out.address.front() == '[' && out.address.back() == ']') {
    out.address = out.address.substr(1, out.address.size() - 2);
  }
  auto port = portOf(*server, protocol);
  if (!port) return std::unexpected(port.error());
  out.port = *port;
  if (vnext) {
    const json* users = find(*server, "users");
    // Only the first user is read; any further ones are ignored.
    const json* user = users && users->is_array() && !users->empty() ? &(*users)[0] : nullptr;
    if (!user || !user->is_object()) return std::unexpected(refuse(protocol + ": no user"));
    auto id = proto::parseUuid(stringOr(*user, "id"));
    if (!id) return std::unexpected(refuse(protocol + ": the user id is not a UUID"));
    out.id = *id;
    if (protocol == "vless") {
      std::string enc = stringOr(*user, "encryption", "none");
      if (enc != "none" && !enc.empty()) {
        return std::unexpected(refuse("vless: encryption \"" + enc + "\" is not supported"));
      }
      out.flow = stringOr(*user, "flow");
      if (!out.flow.empty() && out.flow != "xtls-rprx-vision" && out.flow != "xtls-rprx-vision-udp443") {
        return std::unexpected(refuse("vless: flow \"" + out.flow + "\" is not supported"));
      }
    } else {
      out.security = stringOr(*user, "security", "auto");
      if (out.security.empty()) out.security = "auto";
      static const char* known[] = {"auto", "aes-128-gcm", "chacha20-poly1305", "none", "zero"};
      if (std::find(std::begin(known), std::end(known), out.security) == std::end(known)) {
        return std::unexpected(refuse("vmess: security \"" + out.security + "\" is not supported"));
      }
    }
  } else if (protocol != "hysteria") {
    out.password = stringOr(*server, "password");
    if (protocol == "shadowsocks") {
      out.method = stringOr(*server, "method");
      auto m = proto::ssMethod(out.method);
      if (!m) return std::unexpected(refuse("shadowsocks: method \"" + out.method + "\" is not supported"));
      // The key is derived only to see whether the password suits the method; the result is
      // dropped, and a failure surfaces now instead of at the first connection.
      if (auto key = proto::ssMasterKey(*m, out.password); !key) return std::unexpected(key.error());
      // A plugin may be named on the outbound itself or on the server entry, so both places are
      // looked at.
      if (stringOr(ob, "plugin").size() || find(*server, "plugin")) {
        return std::unexpected(refuse("shadowsocks: plugins are not supported"));
      }
    }
    if (out.password.empty()) return std::unexpected(refuse(protocol + ": the password is missing"));
  }
  auto stream = parseStreamSettings(find(ob, "streamSettings"));
  if (!stream) return std::unexpected(stream.error());
  out.stream = std::move(*stream);
  // parseHysteria changes the stream settings as well as reading them, so it must follow the
  // assignment above.
  if (protocol == "hysteria") {
    if (auto ok = parseHysteria(ob, out); !ok) return std::unexpected(ok.error());
  } else if (out.stream.network == "hysteria") {
    return std::unexpected(refuse(protocol + ": network \"hysteria\" belongs to the hysteria protocol"));
  }
  if (!out.flow.empty()) {
    // Vision pads inside an outer TLS and leaves it for the socket itself:
    // without TLS there is nothing to leave, and a ws frame or an HTTP head
    // in between would be torn by the raw bytes.
    if (!out.stream.tls && !out.stream.reality) {
      return std::unexpected(refuse("vless: flow \"" + out.flow + "\" needs security \"tls\" or \"reality\""));
    }
    if (out.stream.network != "tcp" || out.stream.httpHeader) {
      return std::unexpected(refuse("vless: flow \"" + out.flow + "\" needs network \"tcp\" without a header"));
    }
  }
  return out;
}

}  // namespace korvid::engine::config
