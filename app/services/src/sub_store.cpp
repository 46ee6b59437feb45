#include "korvid/appservices/sub_store.h"

#include "gzip.h"
#include "korvid/appcore/json.h"
#include "korvid/appcore/text.h"

namespace korvid::appservices {

/// The "sub_cache" text: compact JSON {"body", "headers", "at"}, gzip level 6, Base64.
static QString encodeCache(const std::string& body, const appcore::Headers& headers, int64_t atMs);
/// Reads a "sub_cache" text back into body, headers and time; nothing when damaged.
struct CacheRecord {
  std::string body;
  appcore::Headers headers;
  int64_t atMs = 0;
};
static std::optional<CacheRecord> decodeCache(const QString& text);

using appcore::Json;

QString encodeCache(const std::string& body, const appcore::Headers& headers, int64_t atMs) {
  Json h = Json::object();
  for (const auto& [name, value] : headers) h[name] = value;
  Json doc = Json::object();
  doc["body"] = body;
  doc["headers"] = std::move(h);
  doc["at"] = atMs;
  const std::string text = doc.dump(-1, ' ', false, Json::error_handler_t::replace);
  return QString::fromLatin1(detail::gzipCompress(QByteArray::fromStdString(text), 6).toBase64());
}

std::optional<CacheRecord> decodeCache(const QString& text) {
  auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || text.contains(QChar(0))) return std::nullopt;
  // Latin-1 conversion maps non-Latin characters to "?", which Base64 refuses anyway.
  auto raw = detail::gzipDecompress(*decoded);
  if (!raw) return std::nullopt;
  const std::string json = raw->toStdString();
  if (!appcore::isValidUtf8(json) || appcore::jsonTooDeep(json)) return std::nullopt;
  Json doc = Json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto body = doc.find("body");
  auto headers = doc.find("headers");
  auto at = doc.find("at");
  if (body == doc.end() || !body->is_string() || headers == doc.end() || !headers->is_object() || at == doc.end() ||
      !at->is_number_integer()) {
    return std::nullopt;
  }
  CacheRecord record;
  record.body = body->get<std::string>();
  for (const auto& [name, value] : headers->items()) {
    if (!value.is_string()) return std::nullopt;
    record.headers.emplace_back(name, value.get<std::string>());
  }
  record.atMs = at->get<int64_t>();
  return record;
}

SubStore::SubStore(std::shared_ptr<Secrets> secrets) : secrets_(std::move(secrets)) {}

QCoro::Task<std::optional<QUrl>> SubStore::url() {
  auto text = co_await secrets_->read("sub_url");
  if (!text) co_return std::nullopt;
  QUrl url(*text, QUrl::StrictMode);
  if (!url.isValid()) co_return std::nullopt;
  co_return url;
}

QCoro::Task<> SubStore::saveUrl(QUrl url) {
  co_await secrets_->write("sub_url", url.toString(QUrl::FullyEncoded));
}

QCoro::Task<std::optional<Cached>> SubStore::cache() {
  auto text = co_await secrets_->read("sub_cache");
  if (!text) co_return std::nullopt;
  auto record = decodeCache(*text);
  if (!record) co_return std::nullopt;
  auto parsed = appcore::parseSubscription(record->body, record->headers);
  if (!parsed) co_return std::nullopt;
  co_return Cached{std::move(*parsed), QDateTime::fromMSecsSinceEpoch(record->atMs).toLocalTime()};
}

QCoro::Task<> SubStore::saveCache(Fetched fetched, QDateTime at) {
  co_await secrets_->write("sub_cache", encodeCache(fetched.body, fetched.headers, at.toMSecsSinceEpoch()));
}

QCoro::Task<std::optional<QString>> SubStore::session() {
  co_return co_await secrets_->read("session");
}

QCoro::Task<> SubStore::saveSession(std::optional<QString> token) {
  if (token) {
    co_await secrets_->write("session", *token);
  } else {
    co_await secrets_->remove("session");
  }
}

QCoro::Task<std::vector<std::string>> SubStore::manualLinks() {
  auto text = co_await secrets_->read("manual_links");
  std::vector<std::string> links;
  if (!text) co_return links;
  const std::string json = text->toStdString();
  if (appcore::jsonTooDeep(json)) co_return links;
  Json doc = Json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) co_return links;
  for (const auto& item : doc) {
    if (!item.is_string()) co_return std::vector<std::string>{};
    links.push_back(item.get<std::string>());
  }
  co_return links;
}

QCoro::Task<> SubStore::saveManualLinks(std::vector<std::string> links) {
  if (links.empty()) {
    co_await secrets_->remove("manual_links");
    co_return;
  }
  Json list = links;
  co_await secrets_->write("manual_links",
                           QString::fromStdString(list.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

QCoro::Task<> SubStore::clearSubscription() {
  co_await secrets_->remove("sub_url");
  co_await secrets_->remove("sub_cache");
}

}  // namespace korvid::appservices
