// The channel between launches: the holder takes calls from later launches of the same user and
// nobody else, refuses what is too long, and the real program, started twice, opens one window
// whose import dialog asks about the second launch's link.
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <future>

#include "instance_channel.h"

using korvid::ui::InstanceChannel;

namespace {

mode_t modeOf(const QString& path) {
  struct stat st {};
  ::lstat(QFile::encodeName(path).constData(), &st);
  return st.st_mode & 07777;
}

}  // namespace

class InstanceTest : public QObject {
  Q_OBJECT

 private slots:
  void laterLaunchesReachTheHolder() {
    QTemporaryDir tmp;
    const QString dir = tmp.filePath("korvidvpn");
    InstanceChannel holder(dir);
    QCOMPARE(holder.claim(), InstanceChannel::Claim::first);
    QVERIFY(holder.listen());
    QCOMPARE(modeOf(dir), mode_t(0700));
    QCOMPARE(modeOf(holder.socketPath()), mode_t(0600));
    QCOMPARE(InstanceChannel(dir).claim(), InstanceChannel::Claim::taken);

    // Calls before the window is ready wait for it, then come in order.
    QStringList calls;
    const QString link = QStringLiteral("korvidvpn://import?url=https%3A%2F%2Fsub.example.net%2Fs%3Ft%3D1");
    auto sent = std::async(std::launch::async, [&] { return InstanceChannel::send(dir, "link", link); });
    QTRY_VERIFY(sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
    QVERIFY(sent.get());
    sent = std::async(std::launch::async, [&] { return InstanceChannel::send(dir, "show", QString()); });
    QTRY_VERIFY(sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
    QVERIFY(sent.get());
    holder.setReceiver([&](const QString& method, const QString& argument) { calls << method + " " + argument; });
    QCOMPARE(calls, QStringList({"link " + link, "show "}));
  }

  void refusesWhatIsTooLong() {
    QTemporaryDir tmp;
    const QString dir = tmp.filePath("korvidvpn");
    InstanceChannel holder(dir);
    QCOMPARE(holder.claim(), InstanceChannel::Claim::first);
    QVERIFY(holder.listen());
    QStringList calls;
    holder.setReceiver([&](const QString& method, const QString&) { calls << method; });

    QLocalSocket socket;
    socket.connectToServer(holder.socketPath());
    QVERIFY(socket.waitForConnected(5000));
    QSignalSpy closed(&socket, &QLocalSocket::disconnected);
    socket.write(QByteArray(InstanceChannel::kMaxMessage + 100, 'a'));
    QVERIFY(closed.wait(10000));
    QCOMPARE(socket.readAll(), QByteArray());
    // Nor is a long link sent.
    QVERIFY(!InstanceChannel::send(dir, "link", QString(InstanceChannel::kMaxMessage, 'x'), 1000));
    // A line that is no call is dropped as well.
    QLocalSocket other;
    other.connectToServer(holder.socketPath());
    QVERIFY(other.waitForConnected(5000));
    QSignalSpy otherClosed(&other, &QLocalSocket::disconnected);
    other.write("link korvidvpn://x\n");
    QVERIFY(otherClosed.wait(10000));
    QVERIFY(calls.isEmpty());
  }

  void privateDirectoryOnly() {
    QTemporaryDir tmp;
    const QString dir = tmp.filePath("korvidvpn");
    // Left open by someone: closed again, and a socket left behind by an ended launch is replaced.
    QVERIFY(QDir().mkdir(dir));
    QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0777) == 0);
    QFile stale(QDir(dir).filePath("tunnel"));
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.close();
    {
      InstanceChannel holder(dir);
      QCOMPARE(holder.claim(), InstanceChannel::Claim::first);
      QVERIFY(holder.listen());
      QCOMPARE(modeOf(dir), mode_t(0700));
    }
    // A link where the directory should be is not followed.
    const QString elsewhere = tmp.filePath("elsewhere");
    QVERIFY(QDir().mkdir(elsewhere));
    const QString planted = tmp.filePath("planted");
    QVERIFY(QFile::link(elsewhere, planted));
    QCOMPARE(InstanceChannel(planted).claim(), InstanceChannel::Claim::unavailable);
    if (::geteuid() == 0) {
      // Another user's directory.
      const QString foreign = tmp.filePath("foreign");
      QVERIFY(QDir().mkdir(foreign));
      QVERIFY(::chown(QFile::encodeName(foreign).constData(), 65534, 65534) == 0);
      QCOMPARE(InstanceChannel(foreign).claim(), InstanceChannel::Claim::unavailable);
    }
  }

  // The real program twice, on the display the test runs under, with only loopback to reach.
  void secondLaunchForwards() {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) QSKIP("needs a display: run under with_xvfb.sh");
    if (QProcess::execute("unshare", {"-rn", "true"}) != 0) QSKIP("needs unshare for a namespace without a network");
    QTemporaryDir home;
    for (const char* sub : {"config", "data", "cache", "run"}) QVERIFY(QDir(home.path()).mkpath(sub));
    QVERIFY(::chmod(QFile::encodeName(home.filePath("run")).constData(), 0700) == 0);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    env.insert("XDG_DATA_HOME", home.filePath("data"));
    env.insert("XDG_CACHE_HOME", home.filePath("cache"));
    env.insert("XDG_RUNTIME_DIR", home.filePath("run"));
    env.insert("KORVID_CTL_SOCKET", home.filePath("run/no-daemon.sock"));
    env.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    env.insert("KORVID_REPORT_FIRST_FRAME", "1");
    env.insert("KORVID_REPORT_DIALOGS", "1");

    QProcess first;
    first.setProcessEnvironment(env);
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QByteArray firstOut;
    QObject::connect(&first, &QProcess::readyReadStandardOutput, [&] { firstOut += first.readAllStandardOutput(); });
    // Its own network namespace: the update check at start-up has nowhere to go.
    first.start("unshare", {"-rn", KORVIDVPN_BINARY});
    auto stop = qScopeGuard([&] {
      first.terminate();
      if (!first.waitForFinished(10000)) first.kill();
      first.waitForFinished(5000);
    });
    QTRY_VERIFY_WITH_TIMEOUT(firstOut.contains("first-frame\n"), 60000);

    const QString link = "korvidvpn://import?url=" + QUrl::toPercentEncoding("https://sub.example.net/s?token=abc");
    QProcess second;
    second.setProcessEnvironment(env);
    second.start(KORVIDVPN_BINARY, {link});
    QVERIFY(second.waitForFinished(30000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QVERIFY2(!second.readAllStandardOutput().contains("first-frame"), "the second launch opened a window");

    QTRY_VERIFY_WITH_TIMEOUT(
        firstOut.contains("dialog: This link points to sub.example.net, not to the KorvidVPN site. Add it anyway?\n"),
        30000);
    QCOMPARE(first.state(), QProcess::Running);
  }
};

QTEST_GUILESS_MAIN(InstanceTest)

#include "instance_test.moc"
