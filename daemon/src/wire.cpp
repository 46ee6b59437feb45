#include "korvid/daemon/wire.h"

#include <charconv>

#include "korvid/common/control_protocol.h"
#include "korvid/daemon/json_tree.h"
#include "korvid/daemon/quote_text.h"

namespace korvid::daemon {

using namespace control;

namespace {

// Case-insensitive key comparison as JSON decoders of typed records do it:
// ASCII letters fold, and so do the two non-ASCII letters whose simple case
// folding reaches ASCII (KELVIN SIGN to k, LONG S to s).
std::string foldKey(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size();) {
    std::size_t len;
    long cp = codePointAt(key, i, len);
    if (cp == 0x212a) {
      out += 'k';
    } else if (cp == 0x17f) {
      out += 's';
    } else if (cp >= 'A' && cp <= 'Z') {
      out += static_cast<char>(cp - 'A' + 'a');
    } else {
      out.append(key.substr(i, len));
    }
    i += len;
  }
  return out;
}

bool takeString(const JsonValue& v, std::string& field) {
  if (v.kind == JsonValue::Kind::null) return true;
  if (v.kind != JsonValue::Kind::string) return false;
  field = v.text;
  return true;
}

bool takeInt(const JsonValue& v, std::int64_t& field) {
  if (v.kind == JsonValue::Kind::null) return true;
  if (v.kind != JsonValue::Kind::number) return false;
  // Only an integer literal fits an integer field: 1.0 and 1e3 do not.
  std::int64_t n = 0;
  const char* begin = v.text.data();
  const char* end = begin + v.text.size();
  auto [p, ec] = std::from_chars(begin, end, n);
  if (ec != std::errc() || p != end) return false;
  field = n;
  return true;
}

bool takeBool(const JsonValue& v, bool& field) {
  if (v.kind == JsonValue::Kind::null) return true;
  if (v.kind != JsonValue::Kind::boolean) return false;
  field = v.boolean;
  return true;
}

bool takeList(const JsonValue& v, std::vector<std::string>& field) {
  if (v.kind == JsonValue::Kind::null) return true;
  if (v.kind != JsonValue::Kind::array) return false;
  std::vector<std::string> out;
  for (const auto& item : v.items) {
    std::string s;
    if (!takeString(item, s)) return false;
    out.push_back(std::move(s));
  }
  field = std::move(out);
  return true;
}

}  // namespace

std::optional<Request> decodeRequest(std::string_view line) {
  auto parsed = parseJson(line, JsonTrailing::rejected);
  if (!parsed) return std::nullopt;
  Request req;
  if (parsed->kind == JsonValue::Kind::null) return req;
  if (!parsed->isObject()) return std::nullopt;
  for (std::size_t i = 0; i < parsed->keys.size(); ++i) {
    const JsonValue& v = parsed->items[i];
    std::string key = foldKey(parsed->keys[i]);
    bool ok = true;
    if (key == request::cmd)
      ok = takeString(v, req.cmd);
    else if (key == request::config)
      ok = takeString(v, req.config);
    else if (key == request::bypass)
      ok = takeList(v, req.bypass);
    else if (key == request::profile)
      ok = takeString(v, req.profile);
    else if (key == request::pingUrl)
      ok = takeString(v, req.pingUrl);
    else if (key == request::url)
      ok = takeString(v, req.url);
    else if (key == request::host)
      ok = takeString(v, req.host);
    else if (key == request::port)
      ok = takeInt(v, req.port);
    else if (key == request::bytes)
      ok = takeInt(v, req.bytes);
    else if (key == request::timeoutMs)
      ok = takeInt(v, req.timeoutMs);
    else if (key == request::on)
      ok = takeBool(v, req.on);
    else if (key == request::allowLan)
      ok = takeBool(v, req.allowLan);
    if (!ok) return std::nullopt;
  }
  return req;
}

namespace {

// Starts a member: a comma unless it is the object's first, then the key.
void appendKey(std::string& out, const char* key) {
  out += out.back() == '{' ? "\"" : ",\"";
  out += key;
  out += "\":";
}

const char* boolText(bool b) {
  return b ? "true" : "false";
}

}  // namespace

std::string encodeProbeResult(const ProbeResult& r) {
  std::string out = "{";
  appendKey(out, probe::ok);
  out += boolText(r.ok);
  appendKey(out, probe::ttfbMs);
  out += std::to_string(r.ttfbMs);
  appendKey(out, probe::ms);
  out += std::to_string(r.ms);
  appendKey(out, probe::bytes);
  out += std::to_string(r.bytes);
  appendKey(out, probe::error);
  appendJsonString(out, r.error);
  out += '}';
  return out;
}

std::string encodeResponse(const Response& r) {
  std::string out = "{";
  appendKey(out, reply::ok);
  out += boolText(r.ok);
  if (!r.error.empty()) {
    appendKey(out, reply::error);
    appendJsonString(out, r.error);
  }
  if (!r.withoutRunning) {
    appendKey(out, reply::running);
    out += boolText(r.running);
  }
  if (r.since != 0) {
    appendKey(out, reply::since);
    out += std::to_string(r.since);
  }
  if (!r.version.empty()) {
    appendKey(out, reply::version);
    appendJsonString(out, r.version);
  }
  // Omitted while off, like every other zero field: a status reply stays as it was for a
  // daemon that never had lockdown on.
  if (r.lockdown) {
    appendKey(out, reply::lockdown);
    out += "true";
  }
  if (r.up != 0) {
    appendKey(out, reply::up);
    out += std::to_string(r.up);
  }
  if (r.down != 0) {
    appendKey(out, reply::down);
    out += std::to_string(r.down);
  }
  if (r.dialErrors != 0) {
    appendKey(out, reply::dialErrors);
    out += std::to_string(r.dialErrors);
  }
  if (r.probe) {
    appendKey(out, reply::probe);
    out += encodeProbeResult(*r.probe);
  }
  out += '}';
  return out;
}

}  // namespace korvid::daemon
