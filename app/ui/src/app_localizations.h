#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <QTranslator>
#include <memory>

class QJSEngine;
class QQmlEngine;

namespace korvid::appservices {
class Settings;
}

namespace korvid::ui {

class AppScope;

/// The language the saved preference or, without one, the desktop asks for: "en" or "ru".
QString effectiveLanguage(const appservices::Settings& settings);

/// The active language. Follows the state's notifications: when the language the preferences ask
/// for changes, the catalogue is swapped and every screen text is evaluated again.
class AppLocalizations : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString localeName READ localeName NOTIFY localeNameChanged)

 public:
  AppLocalizations(AppScope& scope, QQmlEngine* engine, QObject* parent);
  ~AppLocalizations() override;

  static void setInstance(AppLocalizations* localizations);
  static AppLocalizations* create(QQmlEngine*, QJSEngine*);

  QString localeName() const { return localeName_; }
  /// The engine whose texts are evaluated again on a change of language.
  void setEngine(QQmlEngine* engine) { engine_ = engine; }
  /// "5 days left" / "Осталось 5 дней", by the language's plural rules.
  Q_INVOKABLE QString daysLeft(int n) const;

 signals:
  void localeNameChanged();

 private:
  void follow();

  AppScope& scope_;
  QQmlEngine* engine_;
  QString localeName_;
  std::unique_ptr<QTranslator> app_, toolkit_;
};

}  // namespace korvid::ui
