// The peer of the app's start-up benchmark: the smallest Qt Quick Controls window in the Material
// style, one label on a page, reporting its first frame the way the app does.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <cstdio>
#include <utility>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Material"));
  QQmlApplicationEngine engine;
  engine.loadData(R"(
import QtQuick
import QtQuick.Controls
ApplicationWindow {
    width: 420; height: 860; visible: true; title: "peer"
    Label { anchors.centerIn: parent; text: "Not connected" }
}
)");
  if (engine.rootObjects().isEmpty()) return 1;
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  QObject::connect(window, &QQuickWindow::frameSwapped, window, [] {
    static bool once = false;
    if (std::exchange(once, true)) return;
    std::fputs("first-frame\n", stdout);
    std::fflush(stdout);
  });
  return QGuiApplication::exec();
}
