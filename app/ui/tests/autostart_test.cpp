// The autostart entry's Exec line: a desktop session splits it by the desktop entry rules, so a
// path with blanks, quotes, dollars, backslashes or percent signs must still name the same file.
#include "autostart.h"

#include <QTemporaryDir>
#include <QTest>

using korvid::ui::Autostart;

class AutostartTest : public QObject {
  Q_OBJECT

 private slots:
  void execLine_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("background");
    QTest::addColumn<QString>("exec");
    QTest::newRow("plain") << "/usr/bin/korvidvpn" << false << "/usr/bin/korvidvpn";
    QTest::newRow("background") << "/usr/bin/korvidvpn" << true << "/usr/bin/korvidvpn --background";
    QTest::newRow("blank") << "/opt/Korvid VPN/korvidvpn" << false << "\"/opt/Korvid VPN/korvidvpn\"";
    // Inside quotes ", `, $ and \ take a backslash; then every backslash is doubled once more.
    QTest::newRow("quote and dollar") << "/home/a\"b$c/k" << false << "\"/home/a\\\\\"b\\\\$c/k\"";
    QTest::newRow("backslash") << "/x\\y/k" << true << "\"/x\\\\\\\\y/k\" --background";
    QTest::newRow("percent") << "/srv/100%/k" << false << "/srv/100%%/k";
  }
  void execLine() {
    QFETCH(QString, program);
    QFETCH(bool, background);
    QFETCH(QString, exec);
    const auto entry = Autostart::entry(program, background);
    QVERIFY(entry);
    QVERIFY2(entry->contains(QStringLiteral("\nExec=") + exec + QStringLiteral("\n")), qPrintable(*entry));
  }

  // A line break would start a new key of the entry.
  void refusesControlCharacters() {
    QVERIFY(!Autostart::entry(QStringLiteral("/tmp/a\nExec=/bin/evil"), false));
    QVERIFY(!Autostart::entry(QString(), false));
    QTemporaryDir dir;
    Autostart autostart(dir.path());
    QVERIFY(autostart.enable(QStringLiteral("/tmp/a\tb\n"), false));
    QVERIFY(!autostart.enabled());
  }

  void writesAndRemovesTheEntry() {
    QTemporaryDir dir;
    Autostart autostart(dir.filePath(QStringLiteral("config/autostart")));
    QVERIFY(!autostart.enabled());
    QVERIFY(!autostart.disable());
    QVERIFY(!autostart.enable(QStringLiteral("/usr/bin/korvidvpn"), false));
    QVERIFY(autostart.enabled());
    QCOMPARE(autostart.path(), dir.filePath(QStringLiteral("config/autostart/korvidvpn.desktop")));
    QVERIFY(!autostart.disable());
    QVERIFY(!autostart.enabled());
  }

  void followsXdgConfigHome() {
    qputenv("XDG_CONFIG_HOME", "/tmp/korvid-config-home");
    QCOMPARE(Autostart::defaultDirectory(), QStringLiteral("/tmp/korvid-config-home/autostart"));
  }
};

QTEST_GUILESS_MAIN(AutostartTest)

#include "autostart_test.moc"
