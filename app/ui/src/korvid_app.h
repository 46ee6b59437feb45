#pragma once

#include <QList>
#include <QObject>
#include <QRect>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

class QQmlApplicationEngine;
class QQuickWindow;

namespace korvid::appstate {
class AppState;
}

namespace korvid::ui {

class AppLocalizations;
class AppScope;
class DesktopScheme;

/// The root handed to the toolkit: binds the one application state to the screens, and takes the
/// links that arrive from outside (the first command-line argument, later calls on the runner's
/// channel) to the screens through `link`.
class KorvidApp : public QObject {
  Q_OBJECT

 public:
  /// `scheme` may be null: the desktop then counts as light.
  KorvidApp(appstate::AppState& state, std::optional<QString> initialLink, DesktopScheme* scheme,
            QObject* parent = nullptr);
  ~KorvidApp() override;

  /// Loads the main window, placed and shown unless `visible` is false (a start in the tray); the
  /// initial link follows its first frame. False when it failed to load.
  bool show(bool visible = true);
  /// A link from the runner's channel: opened as a start-up argument would be.
  void link(const QString& text);

  QQmlApplicationEngine& engine() const { return *engine_; }
  AppScope& scope() const { return *scope_; }
  AppLocalizations& localizations() const { return *localizations_; }
  /// Every object whose properties the screens bind to.
  std::vector<QObject*> scopes() const;

 private:
  void saveGeometry();

  appstate::AppState& state_;
  std::optional<QString> initialLink_;
  std::unique_ptr<QQmlApplicationEngine> engine_;
  std::unique_ptr<AppScope> scope_;
  std::unique_ptr<AppLocalizations> localizations_;
  QQuickWindow* window_ = nullptr;
};

/// Where the main window opens: the saved place and size when they still fit one of the screens
/// (moved and shrunk onto it otherwise), else the default size on `available`, the usable area of
/// the primary screen. `screens` are the usable areas of every screen.
QRect windowPlace(const std::optional<QRect>& saved, const QList<QRect>& screens, const QRect& available,
                  const QSize& minimum);

/// Sets the toolkit's style and the QML import path, once per process before any engine.
void prepareToolkit();

}  // namespace korvid::ui
