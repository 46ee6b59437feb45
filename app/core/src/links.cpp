/*
 * Turns share links into profiles. profilesFromLinks cuts a text into lines and hands each to
 * profileFromLink, which picks a parser by scheme. The parser returns a name and a proxy outbound,
 * and clientConfig then wraps the outbound into a full configuration. Most schemes are read as
 * URIs through readLinkUri, while vmess carries a JSON object in Base64. Parsers report failures
 * as values with a message; profileFromLink drops the message, so a bad line costs only its own
 * profile.
 */
#include "korvid/appcore/links.h"

#include <array>
#include <cmath>

#include "json_build.h"
#include "korvid/appcore/text.h"
#include "korvid/appcore/uri.h"

namespace korvid::appcore {

// The parsers of the single schemes, behind profileFromLink.
static ParsedLink vlessLink(std::string_view link);
static ParsedLink vmessLink(std::string_view link);
static ParsedLink trojanLink(std::string_view link);
static ParsedLink shadowsocksLink(std::string_view link);
static ParsedLink hysteria2Link(std::string_view link);
/// Display name from a link fragment: percent-decoded, or as written when that fails.
static std::string decodeName(std::string_view fragment);

namespace {

// The result converts to an expected of any value type with this error, so helpers and parsers
// share it.
std::unexpected<FormatError> fail(std::string message) {
  return std::unexpected(FormatError{std::move(message)});
}

// A link read as a URI, with the pieces every URI scheme needs.
struct LinkUri {
  UriParts uri;
  QueryParams query;
  // Copied from the URI once it is known to be present, so parsers need not check the optional
  // again.
  int64_t port = 0;
};

// A link without a query leaves the map empty, which the parsers treat as every parameter being
// absent.
std::expected<LinkUri, FormatError> readLinkUri(std::string_view text) {
  auto uri = readUri(text);
  if (!uri) return fail("uri: " + uri.error());
  LinkUri out;
  if (uri->query) {
    auto q = readQuery(*uri->query);
    if (!q) return fail("uri: " + q.error());
    out.query = std::move(*q);
  }
  // _port: an explicit port and a host are both required.
  if (!uri->port || uri->host.empty()) return fail("no host:port");
  out.port = *uri->port;
  out.uri = std::move(*uri);
  return out;
}

std::expected<std::string, FormatError> decodeUserInfo(const UriParts& uri) {
  // Lenient about escapes: a stray "%" stays as written, and "+" stays a plus. Only a result that
  // is not UTF-8 fails.
  auto v = percentDecode(uri.userInfo, false, false);
  if (!v) return fail("uri: bad user info");
  return *v;
}

std::string _name(const UriParts& uri) {
  return uri.fragment ? decodeName(*uri.fragment) : std::string();
}

// Null means the key is absent; a key with an empty value gives a pointer to an empty text. The
// pointer is good only while the map lives unchanged.
const std::string* param(const QueryParams& q, const char* key) {
  auto it = q.find(key);
  return it == q.end() ? nullptr : &it->second;
}

// Only the text is lower-cased, so the prefix must be given in lower case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && asciiLower(text.substr(0, prefix.size())) == prefix;
}

// The text form of a VMess field; absent, null and "" all count as absent.
std::optional<std::string> vmessText(const Json& obj, const char* key) {
  // Fields may be strings or numbers: port 443 and port "443" both give "443". A float 443.0 gives
  // "443.0", which parseInt refuses, so the link fails.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  std::string text;
  if (it->is_string()) {
    text = it->get<std::string>();
  } else if (it->is_number_float()) {
    // Whole floats keep their ".0" so that "443.0" is not taken for a port.
    double d = it->get<double>();
    text = it->dump();
    if (std::isfinite(d) && text.find_first_of(".eE") == std::string::npos) text += ".0";
  } else {
    text = it->dump();
  }
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::string decodeName(std::string_view fragment) {
  // Strict escapes make this all or nothing: "A%20%zz" stays wholly as written rather than being
  // half decoded.
  auto decoded = percentDecode(fragment, false, true);
  return decoded ? *decoded : std::string(fragment);
}

bool isShareLink(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  // Keep in step with the branches of profileFromLink: its last branch takes whatever is left, so
  // a scheme added only here would be read as hysteria2.
  static constexpr std::array<std::string_view, 6> schemes{"vless", "vmess", "trojan", "ss", "hysteria2", "hy2"};
  std::string scheme = asciiLower(text.substr(0, sep));
  for (auto s : schemes) {
    if (scheme == s) return true;
  }
  return false;
}

ParsedLink vlessLink(std::string_view link) {
  auto parsed = readLinkUri(link);
  if (!parsed) return std::unexpected(parsed.error());
  auto id = decodeUserInfo(parsed->uri);
  if (!id) return std::unexpected(id.error());
  const auto& q = parsed->query;

  Json user = objectOf(3);
  user["id"] = *id;
  auto enc = param(q, "encryption");
  user["encryption"] = enc ? *enc : std::string("none");
  if (auto flow = param(q, "flow")) user["flow"] = *flow;

  Json server = objectOf(4);
  server["address"] = parsed->uri.host;
  server["port"] = parsed->port;
  server["users"] = arrayOf(std::move(user));

  // The whole query is passed on, including keys already used above such as flow.
  auto stream = streamSettings(StreamParams(q.begin(), q.end()));
  if (!stream) return std::unexpected(stream.error());
  Json out = objectOf(4);
  out["protocol"] = "vless";
  out["settings"] = objectOf("vnext", arrayOf(std::move(server)));
  out["streamSettings"] = std::move(*stream);
  return std::pair{_name(parsed->uri), std::move(out)};
}

ParsedLink vmessLink(std::string_view link) {
  if (link.size() < 8) return fail("vmess: not base64");
  auto text = decodeBase64Text(link.substr(8));
  if (!text) return fail("vmess: not base64");
  if (jsonTooDeep(*text)) return fail("vmess: not an object");
  Json obj = Json::parse(*text, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) return fail("vmess: not an object");

  auto add = vmessText(obj, "add");
  auto id = vmessText(obj, "id");
  auto portText = vmessText(obj, "port");
  // -1 stands for a port that is absent or not a number, so the range check below refuses those
  // cases too.
  int64_t port = -1;
  if (portText) port = parseInt(*portText).value_or(-1);
  // A port outside the TCP/UDP range can never connect.
  if (!add || !id || port < 0 || port > 65535) return fail("vmess: fields");

  std::string network = vmessText(obj, "net").value_or("tcp");
  std::string name = vmessText(obj, "ps").value_or("");

  StreamParams params;
  params["type"] = network;
  // Only the exact text "tls" turns TLS on; an absent field or any other value gives "none".
  params["security"] = vmessText(obj, "tls") == std::optional<std::string>("tls") ? "tls" : "none";
  for (const char* key : {"sni", "host", "path", "fp", "alpn"}) {
    if (auto v = vmessText(obj, key)) params[key] = *v;
  }
  // The JSON field "type" is the header type, whereas the stream parameter "type" set above holds
  // the network. Swapping them would pick the wrong transport.
  if (auto v = vmessText(obj, "type")) params["headerType"] = *v;
  // For grpc the service name travels in the "path" field, so the value is passed under both keys.
  if (network == "grpc") {
    if (auto v = vmessText(obj, "path")) params["serviceName"] = *v;
  }

  Json user = objectOf(3);
  user["id"] = *id;
  user["security"] = vmessText(obj, "scy").value_or("auto");
  Json server = objectOf(4);
  server["address"] = *add;
  server["port"] = port;
  server["users"] = arrayOf(std::move(user));

  auto stream = streamSettings(params);
  if (!stream) return std::unexpected(stream.error());
  Json out = objectOf(4);
  out["protocol"] = "vmess";
  out["settings"] = objectOf("vnext", arrayOf(std::move(server)));
  out["streamSettings"] = std::move(*stream);
  return std::pair{std::move(name), std::move(out)};
}

ParsedLink trojanLink(std::string_view link) {
  auto parsed = readLinkUri(link);
  if (!parsed) return std::unexpected(parsed.error());
  auto password = decodeUserInfo(parsed->uri);
  if (!password) return std::unexpected(password.error());

  // The default goes in first so that the query can replace it: without a security parameter the
  // link uses TLS, with "security=none" it does not.
  StreamParams params{{"security", "tls"}};
  for (const auto& [k, v] : parsed->query) params[k] = v;

  Json server = objectOf(4);
  server["address"] = parsed->uri.host;
  server["port"] = parsed->port;
  server["password"] = *password;

  auto stream = streamSettings(params);
  if (!stream) return std::unexpected(stream.error());
  Json out = objectOf(4);
  out["protocol"] = "trojan";
  out["settings"] = objectOf("servers", arrayOf(std::move(server)));
  out["streamSettings"] = std::move(*stream);
  return std::pair{_name(parsed->uri), std::move(out)};
}

ParsedLink shadowsocksLink(std::string_view link) {
  std::string rest(link.size() >= 5 ? link.substr(5) : std::string_view());
  std::string name;
  // The name is cut off before anything else, because an "@" or "?" in it would mislead the search
  // for the legacy form and the Base64 would not decode with it attached.
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    name = decodeName(std::string_view(rest).substr(hash + 1));
    rest.resize(hash);
  }
  if (rest.find('@') == std::string::npos) {
    // Legacy form: the Base64 of method:password@host:port; any query is dropped.
    auto decoded = decodeBase64Text(std::string_view(rest).substr(0, rest.find('?')));
    if (!decoded) return fail("ss: not base64");
    rest = std::move(*decoded);
  }
  // Both forms meet here: decoded legacy text gets its scheme back and is read like any other URI.
  auto parsed = readLinkUri("ss://" + rest);
  if (!parsed) return std::unexpected(parsed.error());
  if (param(parsed->query, "plugin")) return fail("ss: plugins unsupported");

  auto credentials = decodeUserInfo(parsed->uri);
  if (!credentials) return std::unexpected(credentials.error());
  // Credentials without a colon are taken as Base64 of method:password. Percent-decoding has
  // already run, so padding written as "%3D" is "=" by now.
  if (credentials->find(':') == std::string::npos) {
    auto decoded = decodeBase64Text(*credentials);
    if (!decoded) return fail("ss: userinfo");
    credentials = std::move(*decoded);
  }
  // Splits at the first colon, so "m:a:b" gives method "m" and password "a:b". A colon in first
  // place means an empty method and is refused.
  auto colon = credentials->find(':');
  if (colon == std::string::npos || colon < 1) return fail("ss: method");

  Json server = objectOf(4);
  server["address"] = parsed->uri.host;
  server["port"] = parsed->port;
  server["method"] = credentials->substr(0, colon);
  server["password"] = credentials->substr(colon + 1);

  Json out = objectOf(4);
  out["protocol"] = "shadowsocks";
  out["settings"] = objectOf("servers", arrayOf(std::move(server)));
  out["streamSettings"] = objectOf("network", "tcp");
  return std::pair{std::move(name), std::move(out)};
}

ParsedLink hysteria2Link(std::string_view link) {
  std::string text(link);
  // Only this local copy is rewritten; the profile still stores the link as it was given.
  if (startsWithNoCase(text, "hy2://")) text = "hysteria2://" + text.substr(6);
  auto parsed = readLinkUri(text);
  if (!parsed) return std::unexpected(parsed.error());
  const auto& q = parsed->query;
  if (auto obfs = param(q, "obfs"); obfs && *obfs != "none") return fail("hy2: obfs unsupported");
  auto auth = decodeUserInfo(parsed->uri);
  if (!auth) return std::unexpected(auth.error());

  // pinSHA256 takes precedence over pcs; with neither, the pin key is left out of the TLS
  // settings.
  const std::string* pinText = param(q, "pinSHA256");
  if (!pinText) pinText = param(q, "pcs");

  Json tls = objectOf(3);
  auto sni = param(q, "sni");
  tls["serverName"] = sni ? *sni : parsed->uri.host;
  tls["alpn"] = arrayOf("h3");
  if (pinText) tls["pinnedPeerCertSha256"] = certificatePin(*pinText);

  Json hysteria = objectOf(2);
  hysteria["version"] = 2;
  hysteria["auth"] = *auth;

  Json stream = objectOf(5);
  stream["network"] = "hysteria";
  stream["security"] = "tls";
  stream["tlsSettings"] = std::move(tls);
  stream["hysteriaSettings"] = std::move(hysteria);
  // The port list is copied as text without being checked here, and without mport no finalmask is
  // written.
  if (auto mport = param(q, "mport")) {
    Json hop = Json::object();
    hop["ports"] = *mport;
    hop["interval"] = "30";
    stream["finalmask"] = objectOf("quicParams", objectOf("udpHop", std::move(hop)));
  }

  // Address and port sit directly in the settings, not inside a vnext or servers list as in the
  // other parsers.
  Json settings = objectOf(3);
  settings["version"] = 2;
  settings["address"] = parsed->uri.host;
  settings["port"] = parsed->port;

  Json out = objectOf(4);
  out["protocol"] = "hysteria";
  out["settings"] = std::move(settings);
  out["streamSettings"] = std::move(stream);
  return std::pair{_name(parsed->uri), std::move(out)};
}

std::optional<Profile> profileFromLink(std::string_view text) {
  if (!isShareLink(text)) return std::nullopt;
  try {
    std::string scheme = asciiLower(text.substr(0, text.find("://")));
    // Merely a starting value; each branch below overwrites it.
    ParsedLink parsed = fail("scheme");
    if (scheme == "vless")
      parsed = vlessLink(text);
    else if (scheme == "vmess")
      parsed = vmessLink(text);
    else if (scheme == "trojan")
      parsed = trojanLink(text);
    else if (scheme == "ss")
      parsed = shadowsocksLink(text);
    else
      parsed = hysteria2Link(text);
    if (!parsed) return std::nullopt;
    auto& [name, outbound] = *parsed;
    // Must run before the outbound is moved away. An unnamed vless link to a.org, port 443,
    // becomes "vless a.org:443".
    if (name.empty()) name = outbound["protocol"].get<std::string>() + " " + outboundAddress(outbound);
    // Uses the name before the next line moves it, so the configuration's remarks and the
    // profile's name agree.
    Json config = clientConfig(std::move(outbound), name);
    return Profile{std::move(name), std::move(config), std::string(text)};
  } catch (const std::exception&) {
    // Outside text must never reach the caller as an exception.
    return std::nullopt;
  }
}

std::vector<Profile> profilesFromLinks(std::string_view input) {
  std::string_view text = trim(input);
  std::string decoded;
  // Without "://" anywhere the whole text is taken as Base64; white space goes first because such
  // bodies are often wrapped into lines.
  if (text.find("://") == std::string_view::npos) {
    auto body = decodeBase64Text(removeSpaces(text));
    if (!body) return {};
    decoded = std::move(*body);
    // The view points into decoded, which is therefore declared outside this block to outlive the
    // loop.
    text = decoded;
  }
  std::vector<Profile> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Blank lines and unusable links add nothing, while repeated links each give a profile.
    if (auto p = profileFromLink(trim(line))) out.push_back(std::move(*p));
    if (end == std::string_view::npos) break;
    pos = end + 1;
    // Takes "\r\n" as one break: in "a\r\nb" the break is found at 1, pos becomes 2 and then 3,
    // where "b" starts.
    if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
  }
  return out;
}

}  // namespace korvid::appcore
