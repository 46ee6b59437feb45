#pragma once

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

#include <QCoro/QCoroTask>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWindow;

namespace korvid::appstate {
class AppState;
class DesktopNotices;
}  // namespace korvid::appstate

namespace korvid::ui {

/// The app in the desktop's tray (a StatusNotifierItem where the desktop runs a watcher, the
/// XEmbed tray elsewhere): one look per state of the tunnel, a tooltip with the state and the
/// server, and a menu to switch the tunnel, show or hide the window and quit. Clicking it shows
/// or hides the window.
class Tray : public QObject {
  Q_OBJECT

 public:
  enum class Look { off, working, on, failed, blocked };

  /// `notices` may be null; with it, what the menu starts counts as the user's own act.
  Tray(appstate::AppState& state, appstate::DesktopNotices* notices, QObject* parent = nullptr);
  ~Tray() override;

  /// The desktop has a tray to show the icon in, now.
  static bool available();
  /// The icon of each look, drawn from the brand mark.
  static QIcon icon(Look look);

  /// The window that clicks and "Show"/"Hide" act on.
  void setWindow(QWindow* window);
  void show();
  Look look() const;
  QString toolTip() const;
  QSystemTrayIcon& trayIcon() const { return *icon_; }
  QMenu& menu() const { return *menu_; }

 public slots:
  /// Reads the state and the language again.
  void refresh();

 signals:
  /// "Quit" in the menu: the app ends, the tunnel stays as it is.
  void quitRequested();

 private:
  void toggleWindow();
  void run(std::function<QCoro::Task<>()> operation);
  QString stateLine() const;
  QString serverLine() const;

  appstate::AppState& state_;
  appstate::DesktopNotices* notices_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  QPointer<QWindow> window_;
  QAction* stateAction_;
  QAction* switchAction_;
  QAction* serverAction_;
  QAction* windowAction_;
  QAction* quitAction_;
  Look shownLook_ = Look::off;
  bool drawn_ = false;
};

}  // namespace korvid::ui
