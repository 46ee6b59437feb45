// The root: links from the command line reach the screens only after the first frame, links from
// the runner's channel at once.
#include "korvid_app.h"

#include <QtQml/qqmlextensionplugin.h>

#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include "app_scope.h"
#include "ui_fixture.h"

Q_IMPORT_QML_PLUGIN(KorvidPlugin)

using korvid::ui::AppScope;
using korvid::ui::KorvidApp;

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
};

QTEST_MAIN(KorvidAppTest)

#include "korvid_app_test.moc"
