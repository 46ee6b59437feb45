// Start-up and idle cost of the desktop app beside the smallest Qt Quick Material window, both
// measured in the same run on the same display: resident memory at the first frame, time from
// launch to the first frame (medians of alternating runs), and the CPU share while the app shows
// a connected tunnel on the home tab and nothing else happens, with the number of QML bindings
// each traffic sample wakes (the app reports every receiver its screens' scope objects notify).
//
//   app/ui/tests/with_xvfb.sh build/bench/bench_app [runs] [idle seconds]
//
// Both programs run in a network namespace of their own with only loopback (so the app's update
// check stays on this machine), which needs root; the app talks to a daemon stand-in served here.
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

struct Launch {
  double firstFrameMs = 0;
  double rssMb = 0;
};

double rssMb(qint64 pid) {
  QFile f(QString("/proc/%1/status").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
  }
  return 0;
}

// User plus system time of a process, in seconds.
double cpuSeconds(qint64 pid) {
  QFile f(QString("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const QByteArray text = f.readAll();
  // Fields after the command name, which may itself hold spaces: state is field 3, utime 14,
  // stime 15.
  const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
  return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void waitFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Starts the program and waits for its first frame; the process is left running.
std::optional<Launch> start(QProcess& p, const QString& program, const QProcessEnvironment& env) {
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::SeparateChannels);
  QEventLoop loop;
  QElapsedTimer clock;
  std::optional<Launch> out;
  QObject::connect(&p, &QProcess::readyReadStandardOutput, &loop, [&] {
    if (out || !p.readAllStandardOutput().contains("first-frame")) return;
    out = Launch{double(clock.nsecsElapsed()) / 1e6, rssMb(p.processId())};
    loop.quit();
  });
  QObject::connect(&p, &QProcess::finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(60000, &loop, &QEventLoop::quit);
  clock.start();
  p.start(QStringLiteral("unshare"), {QStringLiteral("-n"), program});
  loop.exec();
  if (!out) std::fprintf(stderr, "%s: no first frame\n%s", qPrintable(program), p.readAllStandardError().constData());
  return out;
}

void stop(QProcess& p) {
  p.terminate();
  if (!p.waitForFinished(5000)) p.kill();
  p.waitForFinished(5000);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  const int idleSeconds = argc > 2 ? std::max(1, atoi(argv[2])) : 60;
  if (geteuid() != 0) {
    std::fprintf(stderr, "bench_app needs root: the app runs in a namespace with only loopback\n");
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("DISPLAY")) {
    std::fprintf(stderr, "bench_app needs a display: run it under app/ui/tests/with_xvfb.sh\n");
    return 2;
  }

  // A user who has one server and whose tunnel is up: the app opens on the connected home tab.
  QTemporaryDir home;
  QDir(home.path()).mkpath("data/korvidvpn/secrets");
  QDir(home.path()).mkpath("run");
  QFile::setPermissions(home.filePath("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  QFile links(home.filePath("data/korvidvpn/secrets/manual_links"));
  links.open(QIODevice::WriteOnly);
  links.write(R"(["ss://YWVzLTI1Ni1nY206cGFzcw@127.0.0.1:8388#Bench"])");
  links.close();

  // The daemon stand-in: a running tunnel whose counters grow as a busy download would.
  QLocalServer daemon;
  const QString sock = home.filePath("run/ctl.sock");
  daemon.listen(sock);
  QElapsedTimer uptime;
  uptime.start();
  const qint64 since = QDateTime::currentSecsSinceEpoch();
  int statsPolls = 0;
  QObject::connect(&daemon, &QLocalServer::newConnection, [&] {
    while (QLocalSocket* s = daemon.nextPendingConnection()) {
      QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      QObject::connect(s, &QLocalSocket::readyRead, s, [&, s] {
        if (!s->canReadLine()) return;
        const QString cmd = QJsonDocument::fromJson(s->readLine()).object().value("cmd").toString();
        const double secs = uptime.elapsed() / 1000.0;
        QJsonObject reply{{"ok", true}, {"running", true}};
        if (cmd == "status") {
          reply["since"] = since;
          reply["version"] = "1.0.0";
        } else if (cmd == "stats") {
          ++statsPolls;
          reply["up"] = qint64(secs * 150000);
          reply["down"] = qint64(secs * 2400000);
        }
        s->write(QJsonDocument(reply).toJson(QJsonDocument::Compact) + "\n");
        s->disconnectFromServer();
      });
    }
  });

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home.path());
  env.insert("XDG_CONFIG_HOME", home.filePath("config"));
  env.insert("XDG_DATA_HOME", home.filePath("data"));
  env.insert("XDG_RUNTIME_DIR", home.filePath("run"));
  env.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  env.insert("KORVID_CTL_SOCKET", sock);
  env.insert("KORVID_REPORT_FIRST_FRAME", "1");
  env.insert("KORVID_REPORT_NOTIFICATIONS", "1");

  std::vector<double> appMs, appMb, peerMs, peerMb;
  for (int i = 0; i < runs; ++i) {
    for (bool isApp : {true, false}) {
      QProcess p;
      auto launch = start(p, isApp ? KORVID_APP_PATH : KORVID_PEER_PATH, env);
      stop(p);
      if (!launch) return 1;
      (isApp ? appMs : peerMs).push_back(launch->firstFrameMs);
      (isApp ? appMb : peerMb).push_back(launch->rssMb);
    }
  }
  const double ams = median(appMs), pms = median(peerMs), amb = median(appMb), pmb = median(peerMb);
  std::printf("first frame   app %7.1f ms   minimal window %7.1f ms   ratio %.2f (goal <= 1.5)\n", ams, pms, ams / pms);
  std::printf("memory (RSS)  app %7.1f MB   minimal window %7.1f MB   ratio %.2f (goal <= 1.25)\n", amb, pmb,
              amb / pmb);

  // Idle: connected on the home tab, traffic polled every second, the connected time ticking.
  for (bool isApp : {true, false}) {
    QProcess p;
    if (!start(p, isApp ? KORVID_APP_PATH : KORVID_PEER_PATH, env)) return 1;
    // The app prints its running total of woken bindings after every burst of notifications.
    qint64 notified = -1;
    QObject::connect(&p, &QProcess::readyReadStandardOutput, &p, [&] {
      while (p.canReadLine()) {
        const QByteArray line = p.readLine().trimmed();
        if (line.startsWith("binding-notifications ")) notified = line.mid(22).toLongLong();
      }
    });
    waitFor(2000);
    const double before = cpuSeconds(p.processId());
    const int pollsBefore = statsPolls;
    const qint64 notifiedBefore = notified;
    QElapsedTimer wall;
    wall.start();
    waitFor(idleSeconds * 1000);
    const double used = cpuSeconds(p.processId()) - before;
    const double share = 100.0 * used / (wall.elapsed() / 1000.0);
    const int polls = statsPolls - pollsBefore;
    const qint64 woken = notified - std::max<qint64>(0, notifiedBefore);
    stop(p);
    std::printf("idle CPU      %s %5.2f %% of one core over %d s%s\n", isApp ? "app           " : "minimal window",
                share, idleSeconds, isApp ? " (goal < 1 %)" : "");
    // The app counts only as connected when it polled the traffic all along.
    if (isApp) {
      std::printf("              traffic polls answered meanwhile: %d\n", polls);
      if (notified < 0) {
        std::printf("bindings      the app reported no notifications\n");
      } else {
        std::printf("bindings      %.1f woken per traffic sample (%lld over %d samples)\n",
                    polls ? double(woken) / polls : 0.0, static_cast<long long>(woken), polls);
      }
    }
  }
  return 0;
}
