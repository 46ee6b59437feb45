// The servers tab with 500 servers: the longest frame while the list scrolls during a whole probe
// round (the daemon answering one server after another), beside the same scrolling with no probe
// running, in the same run on the same display. Also the round with the list ordered by ping, where
// rows change places as results arrive.
//
//   app/ui/tests/with_xvfb.sh build/bench/bench_app_servers [rounds]
//
// The app's screens run over the real state object and the tests' scripted daemon on a Unix socket
// (no network); the subscription comes from the tests' local HTTPS site as a list of share links.
#include <QtQml/qqmlextensionplugin.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

#include "korvid_app.h"
#include "ui_fixture.h"

Q_IMPORT_QML_PLUGIN(KorvidPlugin)

using korvid::test::UiFixture;
using korvid::test::waitUntil;

namespace {

constexpr int kServers = 500;
// A fling's pace: the list moves this far per second, top to bottom and back.
constexpr double kScrollPxPerSecond = 2400;

QQuickItem* findItem(QQuickItem* item, const QString& name) {
  if (!item) return nullptr;
  if (item->objectName() == name) return item;
  for (auto* child : item->childItems()) {
    if (auto* found = findItem(child, name)) return found;
  }
  return nullptr;
}

// Times of the frames the window put on screen, taken on the render thread as each is swapped.
class FrameClock {
 public:
  explicit FrameClock(QQuickWindow* window) {
    clock_.start();
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [this] {
          std::lock_guard lock(mutex_);
          if (recording_) stamps_.push_back(clock_.nsecsElapsed());
        },
        Qt::DirectConnection);
  }
  void begin() {
    std::lock_guard lock(mutex_);
    stamps_.clear();
    recording_ = true;
  }
  std::vector<double> end() {
    std::lock_guard lock(mutex_);
    recording_ = false;
    std::vector<double> gaps;
    for (size_t i = 1; i < stamps_.size(); ++i) gaps.push_back(double(stamps_[i] - stamps_[i - 1]) / 1e6);
    return gaps;
  }

 private:
  QElapsedTimer clock_;
  std::mutex mutex_;
  bool recording_ = false;
  std::vector<qint64> stamps_;
};

struct Phase {
  double longestMs = 0;
  double p99Ms = 0;
  size_t frames = 0;
  double seconds = 0;
};

Phase summarise(std::vector<double> gaps, double seconds) {
  Phase p;
  p.frames = gaps.size();
  p.seconds = seconds;
  if (gaps.empty()) return p;
  std::sort(gaps.begin(), gaps.end());
  p.longestMs = gaps.back();
  p.p99Ms = gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)];
  return p;
}

// Scrolls the list from the top, back and forth at a steady pace, until `done` holds (or for
// `forMs` when that is given), and gives the frame intervals seen meanwhile.
Phase scroll(QQuickItem* list, FrameClock& frames, const std::function<bool()>& done, qint64 forMs = -1) {
  list->setProperty("contentY", list->property("originY").toDouble());
  QCoreApplication::processEvents();
  QElapsedTimer clock;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  qint64 last = 0;
  int direction = 1;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    const double top = list->property("originY").toDouble();
    const double bottom = top + std::max(0.0, list->property("contentHeight").toDouble() - list->height());
    double y = list->property("contentY").toDouble() + direction * kScrollPxPerSecond * double(now - last) / 1000.0;
    last = now;
    if (y >= bottom || y <= top) {
      y = std::clamp(y, top, bottom);
      direction = -direction;
    }
    list->setProperty("contentY", y);
  });
  frames.begin();
  clock.start();
  tick.start(8);
  waitUntil([&] { return forMs >= 0 ? clock.elapsed() >= forMs : done(); }, 600000);
  tick.stop();
  const double seconds = double(clock.elapsed()) / 1000.0;
  return summarise(frames.end(), seconds);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
  if (qEnvironmentVariableIsEmpty("DISPLAY")) {
    std::fprintf(stderr, "bench_app_servers needs a display: run it under app/ui/tests/with_xvfb.sh\n");
    return 2;
  }
  korvid::ui::prepareToolkit();

  UiFixture fixture;
  QQmlApplicationEngine engine;
  fixture.attach(&engine);
  engine.load(QUrl(QStringLiteral("qrc:/Korvid/Main.qml")));
  if (engine.rootObjects().isEmpty()) return 1;
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  window->resize(420, 900);
  // The app's root shows the window once placed; loaded bare, it is shown here.
  window->show();

  // Flags from a few countries, as a real subscription lists them; every server has an address of
  // its own, so the round measures each one.
  const QStringList flags{"🇩🇪", "🇳🇱", "🇫🇮", "🇺🇸", "🇹🇷", "🇵🇱", "🇬🇧", "🇫🇷", "🇯🇵", "🇸🇪"};
  QStringList links;
  for (int i = 0; i < kServers; ++i) {
    links << fixture.link(i, QString("%1 Server %2").arg(flags[i % flags.size()]).arg(i + 1, 3, 10, QChar('0')));
  }
  fixture.serveSubscription(links.join('\n'));
  fixture.importSubscription("bench");
  auto& state = fixture.state();
  if (state.serverList().servers().size() != size_t(kServers)) {
    std::fprintf(stderr, "the subscription gave %zu servers, not %d\n", state.serverList().servers().size(), kServers);
    return 1;
  }
  // Answers trickle in over a few seconds, fast, slow and failed ones mixed.
  for (int i = 0; i < kServers; ++i) fixture.probe(i, i % 7 != 3, 40 + (i * 37) % 700, 10 + (i * 13) % 40);

  auto* shell = findItem(window->contentItem(), "shell");
  if (!waitUntil([&] { return (shell = findItem(window->contentItem(), "shell")) != nullptr; }, 30000)) return 1;
  shell->setProperty("current", 1);
  QQuickItem* list = nullptr;
  if (!waitUntil([&] { return (list = findItem(window->contentItem(), "serverList")) && list->isVisible(); }, 30000)) {
    return 1;
  }
  FrameClock frames(window);
  // One pass to warm caches (glyphs, flags, delegates) before anything is counted.
  scroll(list, frames, {}, 3000);

  auto probeRound = [&](bool byPing) {
    state.serverList().setSortByPing(byPing);
    // The round marks itself running before it first waits on the daemon.
    auto round = state.serverList().probeServers();
    Phase p = scroll(list, frames, [&] { return !state.serverList().probeRunning(); });
    fixture.settle();
    return p;
  };

  std::vector<double> quiet, probing, probingSorted;
  for (int r = 0; r < rounds; ++r) {
    const Phase withProbe = probeRound(false);
    // The same scrolling for as long, with the results of the round just made on every row.
    const Phase without = scroll(list, frames, {}, qint64(withProbe.seconds * 1000));
    const Phase sorted = probeRound(true);
    state.serverList().setSortByPing(false);
    std::printf(
        "round %d: no probe: longest %6.1f ms, p99 %5.1f ms, %zu frames in %.1f s | probe round: longest %6.1f ms, p99 "
        "%5.1f ms, %zu frames in %.1f s | ordered by ping: longest %6.1f ms, p99 %5.1f ms\n",
        r + 1, without.longestMs, without.p99Ms, without.frames, without.seconds, withProbe.longestMs, withProbe.p99Ms,
        withProbe.frames, withProbe.seconds, sorted.longestMs, sorted.p99Ms);
    std::fflush(stdout);
    quiet.push_back(without.longestMs);
    probing.push_back(withProbe.longestMs);
    probingSorted.push_back(sorted.longestMs);
  }
  const double q = median(quiet), p = median(probing), s = median(probingSorted);
  std::printf("longest frame, %d servers, scrolling (median of %d rounds):\n", kServers, rounds);
  std::printf("  no probe         %7.1f ms\n", q);
  std::printf("  probe round      %7.1f ms   ratio %.2f (goal <= 2)\n", p, p / q);
  std::printf("  ordered by ping  %7.1f ms   ratio %.2f\n", s, s / q);
  return 0;
}
