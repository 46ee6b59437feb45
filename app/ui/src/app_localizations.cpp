#include "app_localizations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QQmlEngine>

#include "app_scope.h"
#include "korvid/appservices/settings.h"

namespace korvid::ui {

namespace {
AppLocalizations* instance = nullptr;

// QLocale maps retired codes (iw, in, ...) to their current ones before this sees them.
QString supported(const QLocale& locale) {
  const QString code = QLocale::languageToCode(locale.language());
  return code == "ru" || code == "en" ? code : QString();
}
}  // namespace

QString effectiveLanguage(const appservices::Settings& settings) {
  if (auto saved = settings.locale()) {
    QString code = supported(*saved);
    return code.isEmpty() ? QStringLiteral("en") : code;
  }
  for (const QString& name : QLocale::system().uiLanguages()) {
    QString code = supported(QLocale(name));
    if (!code.isEmpty()) return code;
  }
  return QStringLiteral("en");
}

AppLocalizations::AppLocalizations(AppScope& scope, QQmlEngine* engine, QObject* parent)
    : QObject(parent), scope_(scope), engine_(engine) {
  QObject::connect(&scope_, &AppScope::languageChanged, this, &AppLocalizations::follow);
  follow();
}

AppLocalizations::~AppLocalizations() {
  if (instance == this) instance = nullptr;
}

void AppLocalizations::setInstance(AppLocalizations* localizations) {
  instance = localizations;
}

AppLocalizations* AppLocalizations::create(QQmlEngine*, QJSEngine* js) {
  Q_ASSERT_X(instance, "AppLocalizations", "created before any screen");
  js->setObjectOwnership(instance, QJSEngine::CppOwnership);
  return instance;
}

void AppLocalizations::follow() {
  const QString lang = scope_.language();
  if (lang == localeName_) return;
  localeName_ = lang;
  for (auto* t : {app_.get(), toolkit_.get()}) {
    if (t) QCoreApplication::removeTranslator(t);
  }
  app_ = std::make_unique<QTranslator>();
  if (app_->load(QStringLiteral(":/i18n/korvidvpn_") + lang)) QCoreApplication::installTranslator(app_.get());
  // The toolkit's own texts (dialog buttons and the like), where the system has them.
  toolkit_ = std::make_unique<QTranslator>();
  if (toolkit_->load(QStringLiteral("qtbase_") + lang, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(toolkit_.get());
  }
  if (engine_) engine_->retranslate();
  emit localeNameChanged();
}

QString AppLocalizations::daysLeft(int n) const {
  return tr("%n day(s) left", nullptr, n);
}

}  // namespace korvid::ui
