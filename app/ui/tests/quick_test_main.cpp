// Quick Tests of the screens over the real AppState and the scripted daemon.
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

#include <QQmlContext>
#include <QQmlEngine>

#include "korvid_app.h"
#include "ui_fixture.h"

// Runs the QML tests with a Setup object whose slots Quick Test calls by name: the fixture is
// built once the application exists, attached to each engine and exposed there as "fixture", then
// deleted when the tests have ended.
Q_IMPORT_QML_PLUGIN(KorvidPlugin)

class Setup : public QObject {
  Q_OBJECT

 public slots:
  void applicationAvailable() {
    korvid::ui::prepareToolkit();
    fixture_ = new korvid::test::UiFixture(this);
  }
  void qmlEngineAvailable(QQmlEngine* engine) {
    fixture_->attach(engine);
    engine->rootContext()->setContextProperty(QStringLiteral("fixture"), fixture_);
  }
  void cleanupTestCase() {
    delete fixture_;
    fixture_ = nullptr;
  }

 private:
  korvid::test::UiFixture* fixture_ = nullptr;
};

QUICK_TEST_MAIN_WITH_SETUP(korvid_ui, Setup)

#include "quick_test_main.moc"
