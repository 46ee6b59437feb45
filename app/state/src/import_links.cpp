#include "korvid/appstate/import_links.h"

#include <QUrlQuery>

#include "korvid/appcore/diag.h"
#include "korvid/appcore/links.h"
#include "korvid/appcore/text.h"

#ifndef KORVID_BOT_USERNAME
#define KORVID_BOT_USERNAME "korvidvpn_bot"
#endif

namespace korvid::appstate {

/// The text as a subscription address: an https URI with a host.
static std::optional<QUrl> subscriptionUrl(std::string_view text);

namespace {

QUrl lenient(std::string_view text) {
  return QUrl(QString::fromUtf8(text.data(), qsizetype(text.size())), QUrl::TolerantMode);
}

// The "url" value of korvidvpn://import?url=..., form-decoded.
std::optional<std::string> importValue(std::string_view text) {
  QUrl uri = lenient(appcore::trim(text));
  if (!uri.isValid() || uri.scheme().toLower() != "korvidvpn" || uri.host().toLower() != "import") return std::nullopt;
  QUrlQuery query(uri.query(QUrl::FullyEncoded));
  if (!query.hasQueryItem("url")) return std::nullopt;
  QString value = query.queryItemValue("url", QUrl::FullyEncoded);
  // Form decoding: "+" is a space, then the percent escapes.
  value.replace('+', ' ');
  return QUrl::fromPercentEncoding(value.toUtf8()).toStdString();
}

QUrl botUri(QString scheme, QString host, QString path, QString nameKey, const std::optional<std::string>& payload) {
  QUrl uri;
  uri.setScheme(scheme);
  uri.setHost(host);
  uri.setPath(path);
  QString query;
  // Form encoding: a space becomes "+".
  auto encode = [](const QString& v) { return QString::fromLatin1(QUrl::toPercentEncoding(v, " ").replace(' ', '+')); };
  if (!nameKey.isEmpty()) query = nameKey + "=" + encode(QString::fromUtf8(botUsername().data(), botUsername().size()));
  if (payload) {
    if (!query.isEmpty()) query += "&";
    query += "start=" + encode(QString::fromStdString(*payload));
  }
  if (!query.isEmpty()) uri.setQuery(query, QUrl::StrictMode);
  return uri;
}

}  // namespace

std::string_view botUsername() {
  return KORVID_BOT_USERNAME;
}

std::optional<QUrl> subscriptionUrl(std::string_view text) {
  QUrl uri = lenient(text);
  if (!uri.isValid() || uri.scheme().toLower() != "https" || uri.host().isEmpty()) return std::nullopt;
  return uri;
}

std::optional<QUrl> parseImportLink(std::string_view text) {
  std::string_view trimmed = appcore::trim(text);
  QUrl uri = lenient(trimmed);
  if (!uri.isValid()) return std::nullopt;
  if (uri.scheme().toLower() != "korvidvpn") return subscriptionUrl(trimmed);
  auto value = importValue(trimmed);
  if (!value) return std::nullopt;
  return subscriptionUrl(*value);
}

std::optional<std::string> parseServerDeepLink(std::string_view text) {
  auto value = importValue(text);
  if (!value || !appcore::isShareLink(*value)) return std::nullopt;
  return value;
}

bool isTrusted(const QUrl& uri) {
  return isTrusted(uri, appcore::siteHost());
}

bool isTrusted(const QUrl& uri, std::string_view siteHost) {
  QString host = uri.host().toLower();
  QString site = QString::fromUtf8(siteHost.data(), qsizetype(siteHost.size())).toLower();
  return !host.isEmpty() && (host == site || host == "www." + site);
}

bool isSafeExternalUrl(const QUrl& uri) {
  QString scheme = uri.scheme().toLower();
  return uri.isValid() && (scheme == "https" || scheme == "tg") && !uri.host().isEmpty();
}

QUrl botAppUri(const std::optional<std::string>& payload) {
  return botUri("tg", "resolve", "", "domain", payload);
}

QUrl botWebUri(const std::optional<std::string>& payload) {
  return botUri("https", QString::fromUtf8(kTelegramWebHost.data(), kTelegramWebHost.size()),
                "/" + QString::fromUtf8(botUsername().data(), botUsername().size()), "", payload);
}

}  // namespace korvid::appstate
