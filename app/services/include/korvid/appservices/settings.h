#pragma once

#include <QLocale>
#include <QRect>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace korvid::appservices {

/// How servers are measured.
enum class PingMethod { get, tcp };
/// The interface's colour mode.
enum class ThemeMode { system, light, dark };

QString pingMethodName(PingMethod method);
QString themeModeName(ThemeMode mode);

/// Typed view of the per-user preferences. Every getter reads the store and every setter
/// writes it; the store keeps the written value in memory and saves it in the background.
/// Sets are QStringLists in insertion order without duplicates.
class Settings {
 public:
  /// Opens the user's preferences store (organisation and application "korvidvpn").
  static QCoro::Task<Settings> load();
  /// Wraps a given store; tests pass one backed by a scratch file.
  explicit Settings(std::shared_ptr<QSettings> store);

  QString selected() const;
  void setSelected(const QString& name);

  std::optional<QString> lastActive() const;
  void setLastActive(const std::optional<QString>& name);

  QStringList favorites() const;
  void setFavorites(const QStringList& names);

  bool sortByPing() const;
  void setSortByPing(bool on);
  /// Lockdown's "allow the local network", as last chosen here (the daemon does not report it).
  bool lockdownAllowsLan() const;
  void setLockdownAllowsLan(bool on);
  /// The app connects as soon as it has started (off when never set).
  bool connectOnStart() const;
  void setConnectOnStart(bool on);

  /// Closing the window leaves the app in the tray, where there is one (on when never set).
  bool keepInTray() const;
  void setKeepInTray(bool on);
  /// Desktop notifications about the tunnel (on when never set).
  bool notifications() const;
  void setNotifications(bool on);

  /// The main window's place and size when it last closed.
  std::optional<QRect> windowGeometry() const;
  void setWindowGeometry(const QRect& geometry);

  PingMethod pingMethod() const;
  void setPingMethod(PingMethod method);

  std::optional<QLocale> locale() const;
  void setLocale(const std::optional<QLocale>& locale);

  ThemeMode themeMode() const;
  void setThemeMode(ThemeMode mode);

  QStringList excludedApps() const;
  void setExcludedApps(const QStringList& apps);
  QStringList excludedNets() const;
  void setExcludedNets(const QStringList& nets);
  QStringList excludedProcesses() const;
  void setExcludedProcesses(const QStringList& processes);

  static const QStringList& defaultExcludedApps();
  static const QStringList& defaultExcludedNets();
  static const QStringList& defaultExcludedProcesses();

  QSettings& store() const { return *store_; }

 private:
  QStringList readSet(const QString& key, const QStringList& fallback) const;
  void writeSet(const QString& key, QStringList values);

  std::shared_ptr<QSettings> store_;
};

}  // namespace korvid::appservices
