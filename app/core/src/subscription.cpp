/*
 * Turns a subscription body and its headers into profiles plus account information.
 * parseSubscription reads the body as JSON or as links, makes the names unique with uniqueNames
 * and has SubInfo::fromHeaders read the headers. The Subscription methods then derive servers,
 * notices, sections and status from that one ordered profile list. A bad profile in a JSON body
 * fails the whole parse, whereas an amount or date in the headers that does not parse is just left
 * out.
 */
#include "korvid/appcore/subscription.h"
#include "subscription_detail.h"

#include <cmath>

#include "korvid/appcore/links.h"
#include "korvid/appcore/text.h"

namespace korvid::appcore {

// The switch has no default, so compilers can warn when a new enumerator is not handled; unknown
// shares the return after it.
std::string_view statusName(SubStatus status) {
  switch (status) {
    case SubStatus::active:
      return "active";
    case SubStatus::expired:
      return "expired";
    case SubStatus::devices:
      return "devices";
    case SubStatus::unknown:
      break;
  }
  return "unknown";
}

std::string_view kindName(SubErrorKind kind) {
  switch (kind) {
    case SubErrorKind::notJson:
      return "notJson";
    case SubErrorKind::badJson:
      return "badJson";
    case SubErrorKind::empty:
      return "empty";
    case SubErrorKind::notFound:
      return "notFound";
    case SubErrorKind::network:
      break;
  }
  return "network";
}

// The full text is built once here, for example SubError(badJson: nesting too deep). The body must
// use this->message, because the parameter of the same name has already been moved from.
SubError::SubError(SubErrorKind kind, std::optional<std::string> message) : kind(kind), message(std::move(message)) {
  text_ = "SubError(" + std::string(kindName(kind));
  if (this->message) text_ += ": " + *this->message;
  text_ += ")";
}

std::string SubError::text() const {
  return text_;
}

std::map<std::string, int64_t> parseUserinfo(std::string_view text) {
  std::map<std::string, int64_t> out;
  size_t start = 0;
  while (start <= text.size()) {
    auto semi = text.find(';', start);
    std::string_view piece = text.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    auto eq = piece.find('=');
    // A piece needs exactly one equals sign; a bare word or "a=b=c" is skipped and the other
    // pieces still count.
    if (eq != std::string_view::npos && piece.find('=', eq + 1) == std::string_view::npos) {
      std::string_view valueText = trim(piece.substr(eq + 1));
      std::optional<double> value;
      // Whole numbers are tried first, then decimal forms such as 1.5e3, which gives 1500. Both
      // pass through a double, which represents whole numbers up to the 1e15 limit exactly.
      if (auto i = parseInt(valueText))
        value = static_cast<double>(*i);
      else
        value = parseDouble(valueText);
      // NaN and infinities are not amounts; the range check keeps the rest sane.
      if (value && std::isfinite(*value) && *value >= 0 && *value <= 1e15) {
        // Fractions are cut off, so 10.9 is stored as 10. A repeated key keeps its last accepted
        // value.
        out[unicodeLower(trim(piece.substr(0, eq)))] = static_cast<int64_t>(*value);
      }
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return out;
}

std::optional<std::string> decodeText(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  if (text->starts_with("base64:")) {
    // The 7 is the length of the prefix. The decoded bytes must also be valid UTF-8; text without
    // the prefix is passed through unchanged.
    auto bytes = common::base64DecodePadded(std::string_view(*text).substr(7));
    if (!bytes || !isValidUtf8(*bytes)) return std::nullopt;
    return bytes;
  }
  return text;
}

SubInfo SubInfo::fromHeaders(const Headers& headers) {
  std::map<std::string, std::string> h;
  // Header names are case-insensitive, so they are folded before lookup. When a name repeats, the
  // last value wins.
  for (const auto& [name, value] : headers) h[unicodeLower(name)] = std::string(trim(value));
  auto get = [&](const char* name) -> std::optional<std::string> {
    auto it = h.find(name);
    if (it == h.end()) return std::nullopt;
    return it->second;
  };

  SubInfo info;
  auto userinfo = parseUserinfo(get("subscription-userinfo").value_or(""));
  // A missing amount reads as 0, so callers cannot tell it from a reported zero.
  auto field = [&](const char* key) -> int64_t {
    auto it = userinfo.find(key);
    return it == userinfo.end() ? 0 : it->second;
  };
  info.upload = field("upload");
  info.download = field("download");
  info.total = field("total");
  // A date outside this range leaves expire unset, which daysLeft and toJson then report as no
  // date.
  if (auto it = userinfo.find("expire"); it != userinfo.end() && it->second >= 1 && it->second <= 8'640'000'000'000) {
    info.expire = std::chrono::sys_seconds(std::chrono::seconds(it->second));
  }
  if (auto interval = get("profile-update-interval")) {
    // Hours may be fractional and are stored as whole minutes: 1.5 becomes 90. The comparisons
    // also turn away the NaN and Infinity that parseDouble accepts.
    if (auto hours = parseDouble(*interval); hours && *hours > 0 && *hours <= 8760) {
      info.updateInterval = std::chrono::minutes(static_cast<int64_t>(std::round(*hours * 60)));
    }
  }
  info.title = decodeText(get("profile-title"));
  if (auto status = get("korvid-status")) {
    if (*status == "active")
      info.status = SubStatus::active;
    else if (*status == "expired")
      info.status = SubStatus::expired;
    else if (*status == "devices")
      info.status = SubStatus::devices;
  }
  info.supportUrl = get("support-url");
  info.webPageUrl = get("profile-web-page-url");
  // Kept as received, unlike the title; announceLines does the decoding.
  info.announce = get("announce");
  return info;
}

std::vector<std::string> SubInfo::announceLines() const {
  std::vector<std::string> out;
  auto text = decodeText(announce);
  if (!text) return out;
  size_t start = 0;
  while (start <= text->size()) {
    auto nl = text->find('\n', start);
    // trim also removes the carriage return of a CRLF line end, and lines left empty are dropped.
    std::string_view line =
        trim(std::string_view(*text).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (!line.empty()) out.emplace_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::optional<int64_t> SubInfo::daysLeft(std::chrono::system_clock::time_point now) const {
  if (status == SubStatus::expired || !expire) return std::nullopt;
  // A passed date gives 0, while no value means that there is no date or that the status is
  // already expired.
  if (*expire < now) return 0;
  auto hours = std::chrono::duration_cast<std::chrono::hours>(*expire - now).count();
  // Rounds up to days from whole hours: 25 hours give 48 / 24 = 2, and 24 give 47 / 24 = 1.
  // Minutes are cut off first, so less than one hour gives 0.
  return (hours + 23) / 24;
}

Json SubInfo::toJson() const {
  Json j = Json::object();
  // Absent values are written as null, so the set of keys stays the same.
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  j["title"] = opt(title);
  j["upload"] = upload;
  j["download"] = download;
  j["total"] = total;
  j["expire"] = expire ? Json(expire->time_since_epoch().count()) : Json(nullptr);
  j["updateMinutes"] = updateInterval ? Json(updateInterval->count()) : Json(nullptr);
  j["status"] = std::string(statusName(status));
  j["supportUrl"] = opt(supportUrl);
  j["webPageUrl"] = opt(webPageUrl);
  j["announce"] = opt(announce);
  return j;
}

std::vector<Profile> Subscription::servers() const {
  std::vector<Profile> out;
  for (const auto& p : profiles) {
    if (!p.isNotice()) out.push_back(p);
  }
  return out;
}

std::vector<std::string> Subscription::notices() const {
  std::vector<std::string> out;
  for (const auto& p : profiles) {
    if (p.isNotice()) out.push_back(p.name);
  }
  return out;
}

bool Subscription::isBlocked() const {
  // Without this check the loop below would report an empty list as blocked.
  if (profiles.empty()) return false;
  for (const auto& p : profiles) {
    if (!p.isNotice()) return false;
  }
  return true;
}

SubStatus Subscription::status() const {
  // A status given in the headers wins; otherwise a list made up only of notices counts as
  // expired.
  if (info.status != SubStatus::unknown) return info.status;
  return isBlocked() ? SubStatus::expired : SubStatus::active;
}

std::vector<Section> Subscription::sections() const {
  // The first section takes servers that come before any notice and is removed again if it stays
  // empty. Server A, notice N, server B give a section with A, then section N with B.
  std::vector<Section> out(1);
  for (const auto& p : profiles) {
    if (p.isNotice())
      out.push_back(Section{p.name, {}});
    else
      out.back().servers.push_back(p);
  }
  if (out.front().servers.empty()) out.erase(out.begin());
  return out;
}

std::vector<Profile> uniqueNames(std::vector<Profile> profiles, const std::set<std::string>& taken) {
  std::set<std::string> used = taken;
  // Holds the server names of the whole list up front, so a generated name cannot take one that
  // appears later: A, A, A (2) becomes A, A (3), A (2).
  std::set<std::string> all = taken;
  std::vector<bool> notice(profiles.size());
  for (size_t i = 0; i < profiles.size(); ++i) {
    notice[i] = profiles[i].isNotice();
    if (!notice[i]) all.insert(profiles[i].name);
  }
  std::vector<Profile> out;
  out.reserve(profiles.size());
  for (size_t i = 0; i < profiles.size(); ++i) {
    auto& p = profiles[i];
    // Notices keep their names even when repeated and do not reserve them. Among servers, the
    // first to use a name keeps it unless it is in taken.
    if (notice[i] || used.insert(p.name).second) {
      out.push_back(std::move(p));
      continue;
    }
    std::string candidate;
    for (int64_t n = 2;; ++n) {
      candidate = p.name + " (" + std::to_string(n) + ")";
      if (!all.contains(candidate) && !used.contains(candidate)) break;
    }
    used.insert(candidate);
    // The config carries its own copy of the name, which has to follow the rename.
    if (p.config.is_object()) p.config["remarks"] = candidate;
    out.push_back(Profile{candidate, std::move(p.config), std::move(p.link)});
  }
  return out;
}

namespace {

std::string jsonErrorMessage(const std::exception& e) {
  // Drop the library's "[json.exception.parse_error.101] " tag; keep the description.
  std::string what = e.what();
  if (what.starts_with("[json.exception.")) {
    auto close = what.find("] ");
    if (close != std::string::npos) what.erase(0, close + 2);
  }
  // The decoder quotes the text it stopped at, which may be part of a password or key;
  // the position is enough to find the fault.
  static constexpr std::string_view lastRead = "; last read: '";
  if (auto start = what.find(lastRead); start != std::string::npos) {
    // Searches from the end because the quoted text may contain the same words. Erasing through
    // the closing quote leaves the "; expected ..." part in the message.
    auto expected = what.rfind("'; expected ");
    if (expected != std::string::npos && expected >= start + lastRead.size() - 1) {
      what.erase(start, expected + 1 - start);
    } else if (what.ends_with('\'')) {
      what.erase(start);
    }
  }
  return what;
}

}  // namespace

std::expected<Subscription, SubError> parseSubscription(std::string_view input, const Headers& headers) {
  std::string_view body = trim(input);
  if (body.empty()) return std::unexpected(SubError(SubErrorKind::empty));

  std::vector<Profile> profiles;
  // The first character picks the format. This relies on trim having removed leading whitespace
  // and a byte order mark.
  if (body.front() == '[' || body.front() == '{') {
    // Runs on the raw text, so a document that is nested too deeply is refused before a tree is
    // built.
    if (jsonTooDeep(body)) return std::unexpected(SubError(SubErrorKind::badJson, "nesting too deep"));
    Json doc;
    try {
      doc = Json::parse(body);
    } catch (const std::exception& e) {
      return std::unexpected(SubError(SubErrorKind::badJson, jsonErrorMessage(e)));
    }
    // A single profile object is treated as a list of one.
    if (!doc.is_array()) doc = Json::array({std::move(doc)});
    if (doc.empty()) return std::unexpected(SubError(SubErrorKind::empty));
    for (size_t i = 0; i < doc.size(); ++i) {
      auto& element = doc[i];
      if (!element.is_object()) return std::unexpected(SubError(SubErrorKind::badJson, "profile without outbounds"));
      auto outbounds = element.find("outbounds");
      if (outbounds == element.end() || !outbounds->is_array()) {
        return std::unexpected(SubError(SubErrorKind::badJson, "profile without outbounds"));
      }
      std::string name;
      if (auto remarks = element.find("remarks"); remarks != element.end() && remarks->is_string()) {
        name = remarks->get<std::string>();
      }
      // Missing, non-string or empty remarks fall back to the position counted from 1, so the
      // second entry becomes #2.
      if (name.empty()) name = "#" + std::to_string(i + 1);
      profiles.push_back(Profile{std::move(name), std::move(element), std::nullopt});
    }
  } else {
    profiles = profilesFromLinks(body);
    if (profiles.empty()) return std::unexpected(SubError(SubErrorKind::notJson));
  }
  return Subscription{uniqueNames(std::move(profiles)), SubInfo::fromHeaders(headers)};
}

}  // namespace korvid::appcore
