#include "korvid/appservices/settings.h"

#include <stdexcept>

namespace korvid::appservices {

QString pingMethodName(PingMethod method) {
  return method == PingMethod::tcp ? "tcp" : "get";
}

QString themeModeName(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::light:
      return "light";
    case ThemeMode::dark:
      return "dark";
    case ThemeMode::system:
      break;
  }
  return "system";
}

QCoro::Task<Settings> Settings::load() {
  auto store = std::make_shared<QSettings>(QSettings::NativeFormat, QSettings::UserScope, "korvidvpn", "korvidvpn");
  if (store->status() != QSettings::NoError) {
    throw std::runtime_error("cannot open preferences: " + store->fileName().toStdString());
  }
  co_return Settings(std::move(store));
}

Settings::Settings(std::shared_ptr<QSettings> store) : store_(std::move(store)) {}

QString Settings::selected() const {
  return store_->value("selected", QString()).toString();
}
void Settings::setSelected(const QString& name) {
  store_->setValue("selected", name);
}

std::optional<QString> Settings::lastActive() const {
  if (!store_->contains("lastActive")) return std::nullopt;
  return store_->value("lastActive").toString();
}
void Settings::setLastActive(const std::optional<QString>& name) {
  if (name) {
    store_->setValue("lastActive", *name);
  } else {
    store_->remove("lastActive");
  }
}

QStringList Settings::favorites() const {
  return readSet("favorites", {});
}
void Settings::setFavorites(const QStringList& names) {
  writeSet("favorites", names);
}

bool Settings::sortByPing() const {
  return store_->value("sortByPing", false).toBool();
}
void Settings::setSortByPing(bool on) {
  store_->setValue("sortByPing", on);
}
bool Settings::lockdownAllowsLan() const {
  return store_->value("lockdownAllowsLan", true).toBool();
}
void Settings::setLockdownAllowsLan(bool on) {
  store_->setValue("lockdownAllowsLan", on);
}

bool Settings::connectOnStart() const {
  return store_->value("connectOnStart", false).toBool();
}
void Settings::setConnectOnStart(bool on) {
  store_->setValue("connectOnStart", on);
}

bool Settings::keepInTray() const {
  return store_->value("keepInTray", true).toBool();
}
void Settings::setKeepInTray(bool on) {
  store_->setValue("keepInTray", on);
}

bool Settings::notifications() const {
  return store_->value("notifications", true).toBool();
}
void Settings::setNotifications(bool on) {
  store_->setValue("notifications", on);
}

std::optional<QRect> Settings::windowGeometry() const {
  const QRect rect = store_->value("windowGeometry").toRect();
  if (!rect.isValid()) return std::nullopt;
  return rect;
}
void Settings::setWindowGeometry(const QRect& geometry) {
  store_->setValue("windowGeometry", geometry);
}

PingMethod Settings::pingMethod() const {
  return store_->value("ping").toString() == "tcp" ? PingMethod::tcp : PingMethod::get;
}
void Settings::setPingMethod(PingMethod method) {
  store_->setValue("ping", pingMethodName(method));
}

std::optional<QLocale> Settings::locale() const {
  if (!store_->contains("locale")) return std::nullopt;
  return QLocale(store_->value("locale").toString());
}
void Settings::setLocale(const std::optional<QLocale>& locale) {
  if (locale) {
    store_->setValue("locale", QLocale::languageToCode(locale->language()));
  } else {
    store_->remove("locale");
  }
}

ThemeMode Settings::themeMode() const {
  const QString name = store_->value("theme").toString();
  for (ThemeMode mode : {ThemeMode::system, ThemeMode::light, ThemeMode::dark}) {
    if (themeModeName(mode) == name) return mode;
  }
  return ThemeMode::system;
}
void Settings::setThemeMode(ThemeMode mode) {
  store_->setValue("theme", themeModeName(mode));
}

QStringList Settings::excludedApps() const {
  return readSet("excludedApps", defaultExcludedApps());
}
void Settings::setExcludedApps(const QStringList& apps) {
  writeSet("excludedApps", apps);
}
QStringList Settings::excludedNets() const {
  return readSet("excludedNets", defaultExcludedNets());
}
void Settings::setExcludedNets(const QStringList& nets) {
  writeSet("excludedNets", nets);
}
QStringList Settings::excludedProcesses() const {
  return readSet("excludedProcesses", defaultExcludedProcesses());
}
void Settings::setExcludedProcesses(const QStringList& processes) {
  writeSet("excludedProcesses", processes);
}

QStringList Settings::readSet(const QString& key, const QStringList& fallback) const {
  // A stored empty list is kept (the ini format reads it back as an invalid value, whose
  // string list is empty), so the defaults apply only to a key never written.
  if (!store_->contains(key)) return fallback;
  QStringList values = store_->value(key).toStringList();
  values.removeDuplicates();
  return values;
}

void Settings::writeSet(const QString& key, QStringList values) {
  values.removeDuplicates();
  store_->setValue(key, values);
}

const QStringList& Settings::defaultExcludedApps() {
  static const QStringList list{"ru.sberbankmobile",
                                "ru.vtb24.mobilebanking.android",
                                "com.idamob.tinkoff.android",
                                "ru.alfabank.mobile.android",
                                "ru.gazprombank.android.mobilebank.app",
                                "ru.ozon.fintech.finance",
                                "ru.rostel",
                                "ru.nspk.mirpay"};
  return list;
}

const QStringList& Settings::defaultExcludedNets() {
  static const QStringList list{"45.121.184.0/24",  "103.10.124.0/23",  "103.28.54.0/24",   "103.140.28.0/23",
                                "128.116.0.0/17",   "141.193.3.0/24",   "146.66.152.0/24",  "146.66.155.0/24",
                                "155.133.224.0/21", "155.133.236.0/22", "155.133.240.0/23", "155.133.244.0/24",
                                "155.133.246.0/24", "155.133.248.0/22", "155.133.252.0/24", "155.133.254.0/23",
                                "162.254.192.0/21", "185.25.180.0/24",  "185.25.182.0/23",  "192.69.96.0/22",
                                "205.196.6.0/24",   "205.201.62.0/24",  "208.64.200.0/22",  "208.78.164.0/22"};
  return list;
}

const QStringList& Settings::defaultExcludedProcesses() {
  static const QStringList list{"steam", "steamwebhelper", "dota2", "sober", "sober_services"};
  return list;
}

}  // namespace korvid::appservices
