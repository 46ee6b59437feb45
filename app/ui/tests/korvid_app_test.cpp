// The root: links from the command line reach the screens only after the first frame, links from
// the runner's channel at once.
#include "korvid_app.h"

#include <QtQml/qqmlextensionplugin.h>

#include <QDir>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include "app_scope.h"
#include "ui_fixture.h"

Q_IMPORT_QML_PLUGIN(KorvidPlugin)

using korvid::ui::AppScope;
using korvid::ui::KorvidApp;
using korvid::ui::windowPlace;

namespace {
// Items a Repeater made are found through the items, not the objects.
QQuickItem* findNamed(QQuickItem* item, const char* name) {
  if (item->objectName() == QLatin1String(name)) return item;
  for (auto* child : item->childItems()) {
    if (auto* found = findNamed(child, name)) return found;
  }
  return nullptr;
}
}  // namespace

class KorvidAppTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { korvid::ui::prepareToolkit(); }

  void initialLinkFollowsTheFirstFrame() {
    korvid::test::UiFixture fixture;
    KorvidApp root(fixture.state(), QStringLiteral("korvidvpn://import?url=https%3A%2F%2Fexample.com%2Fs"), nullptr);
    QSignalSpy links(&root.scope(), &AppScope::linkArrived);
    int framesBeforeLink = -1, frames = 0;
    QObject::connect(&root.scope(), &AppScope::linkArrived, [&] { framesBeforeLink = frames; });
    QVERIFY(root.show());
    auto* window = qobject_cast<QQuickWindow*>(root.engine().rootObjects().first());
    QObject::connect(window, &QQuickWindow::frameSwapped, [&] { ++frames; });
    QVERIFY(links.wait());
    QCOMPARE(links.size(), 1);
    QCOMPARE(links[0][0].toString(), QStringLiteral("korvidvpn://import?url=https%3A%2F%2Fexample.com%2Fs"));
    QVERIFY(framesBeforeLink >= 1);
    // The welcome page, as nothing is stored.
    QVERIFY(window->findChild<QObject*>(QStringLiteral("welcome")));
    // The root asks the daemon again when its window becomes active; that ends before the state
    // goes.
    QVERIFY(korvid::test::waitUntil([&] { return root.scope().idle(); }));
  }

  void channelLinksArriveAsTheyCome() {
    korvid::test::UiFixture fixture;
    KorvidApp root(fixture.state(), std::nullopt, nullptr);
    QSignalSpy links(&root.scope(), &AppScope::linkArrived);
    QVERIFY(root.show());
    root.link(QStringLiteral("ss://a"));
    root.link(QStringLiteral("ss://b"));
    QCOMPARE(links.size(), 2);
    QCOMPARE(links[1][0].toString(), QStringLiteral("ss://b"));
    QVERIFY(korvid::test::waitUntil([&] { return root.scope().idle(); }));
  }

  // Where the window opens: the default fits a laptop's screen under its panel, a saved place is
  // kept while it fits a screen and pulled back onto it when it no longer does.
  void windowPlace_data() {
    QTest::addColumn<std::optional<QRect>>("saved");
    QTest::addColumn<QRect>("expected");
    QTest::newRow("default") << std::optional<QRect>() << QRect(473, 52, 420, 696);
    QTest::newRow("saved") << std::optional<QRect>(QRect(100, 80, 500, 600)) << QRect(100, 80, 500, 600);
    QTest::newRow("below the bottom") << std::optional<QRect>(QRect(100, 400, 420, 700)) << QRect(100, 68, 420, 700);
    QTest::newRow("taller than the screen") << std::optional<QRect>(QRect(0, 32, 420, 900)) << QRect(0, 32, 420, 736);
    QTest::newRow("below the minimum") << std::optional<QRect>(QRect(10, 40, 100, 100)) << QRect(10, 40, 360, 520);
    QTest::newRow("on a screen gone") << std::optional<QRect>(QRect(2000, 100, 420, 720)) << QRect(473, 52, 420, 696);
    QTest::newRow("second screen") << std::optional<QRect>(QRect(1500, 100, 420, 720)) << QRect(1500, 100, 420, 720);
  }
  void windowPlace() {
    QFETCH(std::optional<QRect>, saved);
    QFETCH(QRect, expected);
    const QRect laptop(0, 32, 1366, 736);  // 1366×768 under a 32-line top panel
    const QRect second(1366, 0, 600, 1000);
    QCOMPARE(korvid::ui::windowPlace(saved, {laptop, second}, laptop, QSize(360, 520)), expected);
  }

  // The window's size and place outlive the run, through the preferences.
  void geometryIsRemembered() {
    korvid::test::UiFixture fixture;
    QRect placed;
    {
      KorvidApp root(fixture.state(), std::nullopt, nullptr);
      QVERIFY(root.show());
      auto* window = qobject_cast<QQuickWindow*>(root.engine().rootObjects().first());
      QVERIFY(window->isVisible());
      QCOMPARE(window->minimumSize(), QSize(360, 520));
      QVERIFY(window->height() <= 720);
      window->setGeometry(40, 30, 380, 540);
      placed = window->geometry();
      QVERIFY(korvid::test::waitUntil([&] { return root.scope().idle(); }));
    }
    QCOMPARE(fixture.state().settings().windowGeometry(), placed);
    KorvidApp again(fixture.state(), std::nullopt, nullptr);
    QVERIFY(again.show());
    QCOMPARE(qobject_cast<QQuickWindow*>(again.engine().rootObjects().first())->geometry(), placed);
    QVERIFY(korvid::test::waitUntil([&] { return again.scope().idle(); }));
  }

  // On a 1366×768 display under a 32-line panel (run by ui.window_fits on Xvfb) the default window
  // fits the usable area whole, bottom bar included; the picture goes to $KORVID_SHOT_DIR.
  void fitsALaptopScreen() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) QSKIP("needs the laptop-sized Xvfb display");
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    QCOMPARE(available, QRect(0, 32, 1366, 736));
    korvid::test::UiFixture fixture;
    fixture.fresh({QStringLiteral("A")});
    KorvidApp root(fixture.state(), std::nullopt, nullptr);
    QVERIFY(root.show());
    auto* window = qobject_cast<QQuickWindow*>(root.engine().rootObjects().first());
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QVERIFY(available.contains(window->geometry()));
    // The bar's buttons come from a Repeater: found through the items, not the objects.
    QVERIFY(korvid::test::waitUntil([&] { return findNamed(window->contentItem(), "nav3") != nullptr; }));
    auto* nav = findNamed(window->contentItem(), "nav3");
    QVERIFY(nav);
    const QRectF bar = nav->mapRectToScene(QRectF(0, 0, nav->width(), nav->height()));
    QVERIFY2(bar.bottom() <= window->height() && bar.top() >= 0, qPrintable(QString::number(bar.bottom())));
    const QString dir = qEnvironmentVariable("KORVID_SHOT_DIR");
    if (!dir.isEmpty()) {
      // The theme's fade and the connect button's face settle, then two frames are drawn.
      QVERIFY(korvid::test::waitUntil([&] {
        QQmlExpression theme(qmlContext(window), window, QStringLiteral("Brand.t"));
        auto* face = findNamed(window->contentItem(), "connectedFace");
        return theme.evaluate().toDouble() == 0 && face && face->opacity() == 0;
      }));
      for (int i = 0; i < 2; ++i) {
        window->requestUpdate();
        QEventLoop loop;
        QObject::connect(window, &QQuickWindow::frameSwapped, &loop, &QEventLoop::quit);
        loop.exec();
      }
      QDir().mkpath(dir);
      QVERIFY(window->grabWindow().save(dir + QStringLiteral("/window-1366x768.png")));
    }
    QVERIFY(korvid::test::waitUntil([&] { return root.scope().idle(); }));
  }
};

QTEST_MAIN(KorvidAppTest)

#include "korvid_app_test.moc"
