// The tray icon and the desktop notifications against stand-ins of the desktop's services on a
// private session bus (run under dbus-run-session, on a private Xvfb display): a
// StatusNotifierWatcher that the icon registers with, and a notification server that records
// every Notify. Both live on a thread of their own, as they would in another process, so that the
// toolkit's blocking calls to them are answered.
#include <QApplication>
#include <QCryptographicHash>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QMutex>
#include <QPainter>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QWindow>

#include "app_scope.h"
#include "desktop_notifier.h"
#include "korvid/appstate/desktop_notices.h"
#include "tray.h"
#include "ui_fixture.h"

using korvid::appstate::DesktopNotices;
using korvid::appstate::Notice;
using korvid::test::UiFixture;
using korvid::ui::DesktopNotifier;
using korvid::ui::Tray;

namespace {

// What the stand-ins saw, read by the test's thread.
struct Seen {
  QMutex lock;
  QStringList items;    // as handed to RegisterStatusNotifierItem, with the caller's bus name
  QStringList notices;  // "replaces_id|summary|body"
  uint nextId = 0;
};

class Watcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

 public:
  explicit Watcher(Seen& seen) : seen_(seen) {}
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }
  QStringList items() const {
    QMutexLocker hold(&seen_.lock);
    return seen_.items;
  }

 public slots:
  void RegisterStatusNotifierItem(const QString& item, const QDBusMessage& message) {
    QMutexLocker hold(&seen_.lock);
    seen_.items.append(item + QLatin1Char('|') + message.service());
  }
  void RegisterStatusNotifierHost(const QString&) {}

 signals:
  void StatusNotifierItemRegistered(const QString& item);
  void StatusNotifierHostRegistered();

 private:
  Seen& seen_;
};

class Notifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  explicit Notifications(Seen& seen) : seen_(seen) {}

 public slots:
  // Every bubble gets a new id, as when the one it replaces was already closed: the client must
  // take each reply's id, not keep the first.
  uint Notify(const QString&, uint replacesId, const QString&, const QString& summary, const QString& body,
              const QStringList&, const QVariantMap&, int) {
    QMutexLocker hold(&seen_.lock);
    seen_.notices.append(QStringLiteral("%1|%2|%3").arg(replacesId).arg(summary, body));
    return ++seen_.nextId;
  }
  QStringList GetCapabilities() { return {QStringLiteral("body")}; }

 private:
  Seen& seen_;
};

class Desktop : public QThread {
 public:
  /// On the session bus, or on the bus at `address`.
  explicit Desktop(QString address = {}) : address_(std::move(address)) {}
  Seen seen;
  QSemaphore ready;
  QStringList items() {
    QMutexLocker hold(&seen.lock);
    return seen.items;
  }

 protected:
  void run() override {
    QDBusConnection bus = address_.isEmpty()
                              ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("desktop"))
                              : QDBusConnection::connectToBus(address_, QStringLiteral("desktop-") + address_);
    Watcher watcher(seen);
    Notifications notifications(seen);
    const auto all =
        QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties | QDBusConnection::ExportAllSignals;
    bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher, all);
    bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &notifications, all);
    bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
    bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
    ready.release();
    exec();
    bus.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
    bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
  }

 private:
  QString address_;
};

// A call into this process's own exports (the tray's item and menu) is answered by this thread:
// wait with the event loop running, never blocked.
QDBusMessage ask(const QDBusMessage& call, const QString& address) {
  QDBusConnection probe = address.isEmpty()
                              ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("probe"))
                              : QDBusConnection::connectToBus(address, QStringLiteral("probe-") + address);
  QDBusPendingCall pending = probe.asyncCall(call, 10000);
  if (!QTest::qWaitFor([&] { return pending.isFinished(); }, 15000)) return {};
  return pending.reply();
}

struct MenuEntry {
  int id;
  QString label;
  bool enabled;
};

void readLayout(const QDBusArgument& arg, QList<MenuEntry>& out) {
  int id = 0;
  QVariantMap props;
  arg.beginStructure();
  arg >> id >> props;
  if (id != 0 && props.value("type").toString() != QLatin1String("separator")) {
    out.append({id, props.value("label").toString(), props.value("enabled", true).toBool()});
  }
  arg.beginArray();
  while (!arg.atEnd()) {
    QDBusVariant child;
    arg >> child;
    readLayout(child.variant().value<QDBusArgument>(), out);
  }
  arg.endArray();
  arg.endStructure();
}

}  // namespace

class TrayTest : public QObject {
  Q_OBJECT

  Desktop desktop;
  // Where the item is looked for: the session bus, or a private bus of one test.
  QString busAddress;
  QString itemService;
  QString menuPath;

  QVariant property(const QString& name) {
    auto call =
        QDBusMessage::createMethodCall(itemService, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get");
    call << QStringLiteral("org.kde.StatusNotifierItem") << name;
    const QDBusMessage reply = ask(call, busAddress);
    return reply.arguments().value(0).value<QDBusVariant>().variant();
  }
  // The icon as the desktop gets it: a name (or a file the toolkit wrote) and the pixels.
  QByteArray iconSeen() {
    QByteArray all = property("IconName").toString().toUtf8();
    const QDBusArgument pixmaps = property("IconPixmap").value<QDBusArgument>();
    pixmaps.beginArray();
    while (!pixmaps.atEnd()) {
      int w = 0, h = 0;
      QByteArray bytes;
      pixmaps.beginStructure();
      pixmaps >> w >> h >> bytes;
      pixmaps.endStructure();
      all += QByteArray::number(w) + 'x' + QByteArray::number(h) + bytes;
    }
    pixmaps.endArray();
    return QCryptographicHash::hash(all, QCryptographicHash::Sha256);
  }
  QList<MenuEntry> menu() {
    auto call = QDBusMessage::createMethodCall(itemService, menuPath, "com.canonical.dbusmenu", "GetLayout");
    call << 0 << -1 << QStringList();
    const QDBusMessage reply = ask(call, busAddress);
    QList<MenuEntry> out;
    if (reply.type() == QDBusMessage::ReplyMessage) readLayout(reply.arguments().value(1).value<QDBusArgument>(), out);
    return out;
  }
  QStringList labels() {
    QStringList out;
    for (const auto& e : menu()) out.append(e.label);
    return out;
  }
  void click(const QString& label) {
    for (const auto& e : menu()) {
      if (e.label != label) continue;
      auto call = QDBusMessage::createMethodCall(itemService, menuPath, "com.canonical.dbusmenu", "Event");
      call << e.id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << uint(0);
      ask(call, busAddress);
      return;
    }
    QFAIL(qPrintable("no menu entry " + label));
  }
  // The item the watcher was told of, and its menu.
  bool findItem(Desktop& where) {
    if (!QTest::qWaitFor([&] { return !where.items().isEmpty(); }, 30000)) return false;
    const QStringList parts = where.items().first().split('|');
    // The item names its bus name, or only its path and leaves the caller's name to be used.
    itemService = parts[0].startsWith('/') ? parts[1] : parts[0];
    menuPath = property("Menu").value<QDBusObjectPath>().path();
    return !menuPath.isEmpty();
  }
  QStringList told() {
    QMutexLocker hold(&desktop.seen.lock);
    return desktop.seen.notices;
  }

 private slots:
  void initTestCase() {
    desktop.start();
    desktop.ready.acquire();
    QVERIFY(Tray::available());
  }
  void cleanupTestCase() {
    desktop.quit();
    desktop.wait();
  }

  void registersAndSwitchesTheTunnel() {
    UiFixture fixture;
    fixture.fresh({"A"});
    Tray tray(fixture.state(), nullptr);
    QWindow window;
    tray.setWindow(&window);
    tray.show();
    QVERIFY(findItem(desktop));

    const QByteArray offIcon = iconSeen();
    QCOMPARE(tray.look(), Tray::Look::off);
    QCOMPARE(labels(),
             (QStringList{"Not connected", "Connect", "Server: the fastest available", "Show KorvidVPN", "Quit"}));
    QVERIFY(tray.toolTip().contains("Not connected"));

    fixture.select("A");
    click("Connect");
    QVERIFY(QTest::qWaitFor([&] { return fixture.state().connection().connected(); }, 10000));
    QCOMPARE(fixture.requests("start"), 1);
    QCOMPARE(tray.look(), Tray::Look::on);
    QVERIFY(QTest::qWaitFor([&] { return labels().value(1) == "Disconnect"; }, 5000));
    QCOMPARE(labels(), (QStringList{"Connected", "Disconnect", "Server: A", "Show KorvidVPN", "Quit"}));
    const QByteArray onIcon = iconSeen();
    QVERIFY(onIcon != offIcon);
    QCOMPARE(tray.toolTip(), QStringLiteral("KorvidVPN — Connected\nServer: A"));

    // A click on the icon shows the window and another hides it; the menu follows.
    auto activate = [&] {
      auto call =
          QDBusMessage::createMethodCall(itemService, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate");
      call << 0 << 0;
      ask(call, busAddress);
    };
    activate();
    QVERIFY(QTest::qWaitFor([&] { return window.isVisible(); }, 5000));
    QVERIFY(QTest::qWaitFor([&] { return labels().value(3) == "Hide KorvidVPN"; }, 5000));
    activate();
    QVERIFY(QTest::qWaitFor([&] { return !window.isVisible(); }, 5000));

    // Lockdown without a tunnel: the blocked look, unlike plain off.
    click("Disconnect");
    QVERIFY(QTest::qWaitFor([&] { return fixture.state().connection().status() == korvid::appstate::ConnStatus::off; },
                            10000));
    QCOMPARE(iconSeen(), offIcon);
    fixture.daemon().lockdown = true;
    fixture.state().connection().syncTunnel();
    QVERIFY(QTest::qWaitFor([&] { return tray.look() == Tray::Look::blocked; }, 5000));
    QVERIFY(QTest::qWaitFor([&] { return iconSeen() != offIcon && iconSeen() != onIcon; }, 5000));
    QCOMPARE(labels().value(0), "Internet is blocked until the VPN connects");

    // In Russian, the menu and the notices alike.
    fixture.setLocale("ru");
    QTRY_COMPARE(fixture.language(), QStringLiteral("ru"));
    tray.refresh();
    QVERIFY(QTest::qWaitFor([&] { return labels().value(1) == "Подключить"; }, 5000));
    QCOMPARE(labels(), (QStringList{"Интернет заблокирован, пока VPN не подключится", "Подключить", "Сервер: A",
                                    "Показать KorvidVPN", "Выйти"}));
    QCOMPARE(DesktopNotifier::text({Notice::Kind::failedOver, "B", "A"}),
             std::make_pair(QStringLiteral("Переключились на B"), QStringLiteral("A перестал отвечать.")));
    fixture.setLocale("en");
    fixture.settle();
  }

  void everyLookIsItsOwn() {
    QSet<QByteArray> seen;
    // A strip of the looks at two sizes, for a person to hold against the brand mark.
    QImage strip(5 * 72, 72 + 32, QImage::Format_ARGB32_Premultiplied);
    strip.fill(Qt::transparent);
    QPainter painter(&strip);
    int x = 0;
    for (auto look : {Tray::Look::off, Tray::Look::working, Tray::Look::on, Tray::Look::failed, Tray::Look::blocked}) {
      const QImage image = Tray::icon(look).pixmap(22, 22).toImage();
      seen.insert(QByteArray(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes()));
      painter.drawPixmap(x + 4, 4, Tray::icon(look).pixmap(64, 64));
      painter.drawImage(x + 25, 76, image);
      x += 72;
    }
    painter.end();
    QCOMPARE(seen.size(), 5);
    if (const QString dir = qEnvironmentVariable("KORVID_SHOT_DIR"); !dir.isEmpty()) {
      QDir().mkpath(dir);
      QVERIFY(strip.save(dir + "/tray-looks.png"));
    }
  }

  void notifiesWhatTheUserDidNotDo() {
    UiFixture fixture;
    fixture.fresh({"A", "B"});
    fixture.probe(0, true, 20);
    fixture.probe(1, true, 80);
    DesktopNotifier notifier(QDBusConnection::sessionBus());
    DesktopNotices notices(fixture.state().connection(), fixture.state().settings(),
                           [&](const Notice& n) { notifier.show(n); });
    Tray tray(fixture.state(), &notices);
    QVERIFY(told().isEmpty());

    // Connected from the tray, which shows no window: told.
    tray.menu().actions().at(1)->trigger();
    QVERIFY(QTest::qWaitFor([&] { return told().size() == 1; }, 10000));
    QCOMPARE(fixture.state().connection().activeName(), "A");

    // The automatic choice's server stops answering: one notice of the move.
    fixture.daemon().health = {false, 0, 0, 0, "timeout"};
    fixture.probe(0, false, 0);
    fixture.advance(30000);
    fixture.advance(30000);
    QVERIFY(QTest::qWaitFor([&] { return told().size() == 2; }, 10000));
    QCOMPARE(fixture.state().connection().activeName(), "B");
    fixture.daemon().health = {true, 40, 40, 0, ""};

    // The tunnel goes down without the user asking.
    fixture.daemon().running = false;
    fixture.advance(1000);
    QVERIFY(QTest::qWaitFor([&] { return told().size() == 3; }, 10000));
    fixture.settle();

    // Each one replaces the bubble the reply before it named.
    QCOMPARE(told(), (QStringList{"0|VPN connected|Through A", "1|Switched to B|A stopped answering.",
                                  "2|VPN disconnected|The tunnel through B went down."}));
  }

  // The program itself: `--background` starts it hidden where a tray is, a click on the icon shows
  // the window, "Quit" ends it; where no tray is, the window shows all the same.
  void startsHiddenInTheTray() {
    if (QProcess::execute("unshare", {"-rn", "true"}) != 0) QSKIP("needs unshare for a namespace without a network");
    QTemporaryDir home;
    for (const char* sub : {"config", "data", "cache", "run"}) QVERIFY(QDir(home.path()).mkpath(sub));
    QVERIFY(QFile::setPermissions(home.filePath("run"),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    // A bus of its own at a path: the program runs in another network namespace, where the
    // abstract sockets of this one's bus cannot be reached. Nothing is started on demand on it
    // (the keyring would be, and wait for a login that never comes): the program keeps its
    // secrets in files.
    QFile config(home.filePath("bus.conf"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write("<busconfig><type>session</type><listen>unix:path=" + QFile::encodeName(home.filePath("run/bus")) +
                 "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                 "<allow own=\"*\"/></policy></busconfig>\n");
    config.close();
    QProcess bus;
    bus.start("dbus-daemon", {"--nofork", "--print-address", "--config-file=" + config.fileName()});
    auto stopBus = qScopeGuard([&] {
      bus.terminate();
      bus.waitForFinished(5000);
    });
    QVERIFY(QTest::qWaitFor([&] { return bus.canReadLine(); }, 10000));
    const QString address = QString::fromUtf8(bus.readLine()).trimmed();
    Desktop here(address);
    here.start();
    here.ready.acquire();
    auto stopDesktop = qScopeGuard([&] {
      here.quit();
      here.wait();
    });

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    env.insert("XDG_DATA_HOME", home.filePath("data"));
    env.insert("XDG_CACHE_HOME", home.filePath("cache"));
    env.insert("XDG_RUNTIME_DIR", home.filePath("run"));
    env.insert("KORVID_CTL_SOCKET", home.filePath("run/no-daemon.sock"));
    env.insert("KORVID_REPORT_FIRST_FRAME", "1");
    auto launch = [&](QProcess& app, const QString& busAddress, QByteArray& out) {
      env.insert("DBUS_SESSION_BUS_ADDRESS", busAddress);
      app.setProcessEnvironment(env);
      app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
      QObject::connect(&app, &QProcess::readyReadStandardOutput, [&] { out += app.readAllStandardOutput(); });
      // Its own network namespace: the update check at start-up has nowhere to go.
      app.start("unshare", {"-rn", KORVIDVPN_BINARY, "--background"});
    };

    QProcess app;
    QByteArray out;
    launch(app, address, out);
    auto stopApp = qScopeGuard([&] {
      if (app.state() == QProcess::NotRunning) return;
      app.terminate();
      if (!app.waitForFinished(10000)) app.kill();
      app.waitForFinished(5000);
    });
    busAddress = address;
    QVERIFY(findItem(here));
    // Hidden: the menu offers to show the window.
    QVERIFY(QTest::qWaitFor([&] { return labels().value(3) == "Show KorvidVPN"; }, 10000));
    QVERIFY(!out.contains("first-frame"));
    auto call =
        QDBusMessage::createMethodCall(itemService, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate");
    call << 0 << 0;
    ask(call, busAddress);
    QVERIFY(QTest::qWaitFor([&] { return out.contains("first-frame\n"); }, 30000));
    QVERIFY(QTest::qWaitFor([&] { return labels().value(3) == "Hide KorvidVPN"; }, 10000));
    click("Quit");
    QVERIFY(app.waitForFinished(30000));
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 0);
    busAddress.clear();

    // No tray: the window shows in spite of `--background`.
    QProcess plain;
    QByteArray plainOut;
    launch(plain, "disabled:", plainOut);
    auto stopPlain = qScopeGuard([&] {
      plain.terminate();
      if (!plain.waitForFinished(10000)) plain.kill();
      plain.waitForFinished(5000);
    });
    QVERIFY(QTest::qWaitFor([&] { return plainOut.contains("first-frame\n"); }, 60000));
  }

  void autostartStartsHiddenWithATray() {
    UiFixture fixture;
    auto& scope = fixture.scope();
    QVERIFY(scope.setStartAtLogin(true));
    QVERIFY(!fixture.autostartEntry().contains("--background"));
    // The tray appears: the entry is written again for a start in it.
    scope.setTrayPresent(true);
    QVERIFY(fixture.autostartEntry().contains(
        QRegularExpression("^Exec=.* --background$", QRegularExpression::MultilineOption)));
    scope.setTrayPresent(false);
    QVERIFY(!fixture.autostartEntry().contains("--background"));
    QVERIFY(scope.setStartAtLogin(false));
    QVERIFY(fixture.autostartEntry().isEmpty());
  }
};

QTEST_MAIN(TrayTest)
#include "tray_test.moc"
