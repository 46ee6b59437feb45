#pragma once

#include <QUrl>

#include <optional>
#include <string>
#include <string_view>

namespace korvid::appstate {

/// The service's bot in Telegram (a build setting).
std::string_view botUsername();

/// Telegram's web-link domain.
inline constexpr std::string_view kTelegramWebHost = "t.me";

/// A subscription address given plainly or as korvidvpn://import?url=<address>.
std::optional<QUrl> parseImportLink(std::string_view text);

/// The share link inside korvidvpn://import?url=<share link>.
std::optional<std::string> parseServerDeepLink(std::string_view text);

/// True when the address's host is the service's site or its "www." form.
bool isTrusted(const QUrl& uri);
/// The same against another site host.
bool isTrusted(const QUrl& uri, std::string_view site);

/// Only https and tg addresses with a host may be opened outside the app.
bool isSafeExternalUrl(const QUrl& uri);

/// tg://resolve?domain=<bot>[&start=<payload>]
QUrl botAppUri(const std::optional<std::string>& payload = std::nullopt);

/// https://t.me/<bot>[?start=<payload>]
QUrl botWebUri(const std::optional<std::string>& payload = std::nullopt);

}  // namespace korvid::appstate
