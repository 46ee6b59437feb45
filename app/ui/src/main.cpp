// korvidvpn: the desktop app. Start-up loads the preferences and the secret store, restores the
// state (subscription, session, manual servers, the daemon's tunnel) and only then shows the
// window, so the first frame already shows the real connection state.
#include <QtQml/qqmlextensionplugin.h>

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "app_localizations.h"
#include "app_scope.h"
#include "desktop_notifier.h"
#include "desktop_scheme.h"
#include "instance_channel.h"
#include "korvid/appservices/daemon_client.h"
#include "korvid/appservices/secrets.h"
#include "korvid/appservices/settings.h"
#include "korvid/appservices/sub_store.h"
#include "korvid/appstate/app_state.h"
#include "korvid/appstate/desktop_notices.h"
#include "korvid_app.h"
#include "notify_count.h"
#include "tray.h"
Q_IMPORT_QML_PLUGIN(KorvidPlugin)

using namespace korvid;

namespace {

// Start-up waits for a few operations before any window exists; the loop keeps serving them.
template <typename T>
T await(QCoro::Task<T>&& task) {
  QEventLoop loop;
  std::optional<T> result;
  std::exception_ptr error;
  auto body = [&]() -> QCoro::Task<> {
    try {
      result.emplace(co_await task);
    } catch (...) {
      error = std::current_exception();
    }
    loop.quit();
  };
  auto running = body();
  if (!result && !error) loop.exec();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

void await(QCoro::Task<>&& task) {
  await([](QCoro::Task<> t) -> QCoro::Task<int> {
    co_await t;
    co_return 0;
  }(std::move(task)));
}

std::vector<std::string> sockets() {
  // A developer's or a benchmark's own daemon; the user's service is found the usual way.
  if (const char* path = std::getenv("KORVID_CTL_SOCKET"); path && *path) return {path};
  return appservices::defaultSockets();
}

// The autostart entry's `--background` asks for a start in the tray without the window; it is
// taken off so that it is never read as a link.
bool takeBackground(QStringList& args) {
  return args.removeAll(QStringLiteral("--background")) > 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A later launch hands its argument to the running one and exits before it touches the display.
  ui::InstanceChannel channel;
  const auto claim = channel.claim();
  if (claim == ui::InstanceChannel::Claim::taken) {
    QCoreApplication core(argc, argv);
    QStringList args = QCoreApplication::arguments();
    takeBackground(args);
    const bool sent =
        ui::InstanceChannel::send(ui::InstanceChannel::defaultDirectory(),
                                  args.size() > 1 ? QStringLiteral("link") : QStringLiteral("show"), args.value(1));
    if (!sent) std::fputs("korvidvpn: the running app did not take the link\n", stderr);
    return sent ? 0 : 1;
  }

  // A QApplication rather than a QGuiApplication for the tray's sake: its icon and menu are widgets.
  QApplication app(argc, argv);
  // Serving starts at once, so that a second launch is answered while this one still starts up;
  // its calls wait for the window.
  if (claim != ui::InstanceChannel::Claim::first || !channel.listen()) {
    qWarning("korvid: links from other launches cannot reach this one");
  }
  QGuiApplication::setOrganizationName(QStringLiteral("korvidvpn"));
  QGuiApplication::setApplicationName(QStringLiteral("korvidvpn"));
  QGuiApplication::setApplicationDisplayName(QStringLiteral("KorvidVPN"));
  // Ties the window to packaging/korvidvpn.desktop, whose icon the desktop then shows.
  QGuiApplication::setDesktopFileName(QStringLiteral("korvidvpn"));
  ui::prepareToolkit();

  auto tunnel = std::make_shared<appservices::LinuxTunnel>(sockets());
  appservices::Settings settings = await(appservices::Settings::load());
  appservices::OpenSecretsOptions secretOptions;
  // Without a session bus the keyring cannot appear two seconds later either.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus || std::string_view(bus).starts_with("disabled:")) secretOptions.probeGap = {};
  std::shared_ptr<appservices::Secrets> secrets = await(appservices::openSecrets(secretOptions));

  appstate::AppState state(std::move(settings), appservices::SubStore(secrets), tunnel);
  await(state.init());
  [](appstate::AppState& s) -> QCoro::Task<> {
    try {
      co_await s.diagnostics().checkUpdate();
    } catch (const std::exception& e) {
      qWarning("korvid: update check failed: %s", e.what());
    }
  }(state);

  QStringList args = QGuiApplication::arguments();
  const bool background = takeBackground(args);
  std::optional<QString> initialLink;
  if (args.size() > 1) initialLink = args.at(1);

  ui::DesktopNotifier notifier;
  appstate::DesktopNotices notices(state.connection(), state.settings(),
                                   [&notifier](const appstate::Notice& n) { notifier.show(n); });
  ui::DesktopScheme scheme;
  ui::KorvidApp root(state, initialLink, &scheme);
  root.scope().setNotices(&notices);
  // Without a tray at this moment there is nothing to start hidden in, and closing the window
  // quits as it always did.
  std::optional<ui::Tray> tray;
  if (ui::Tray::available()) {
    tray.emplace(state, &notices);
    QObject::connect(&*tray, &ui::Tray::quitRequested, &app, &QCoreApplication::quit);
    QObject::connect(&root.localizations(), &ui::AppLocalizations::localeNameChanged, &*tray, &ui::Tray::refresh);
    tray->show();
  }
  root.scope().setTrayPresent(tray.has_value());
  auto keepInTray = [&] { QGuiApplication::setQuitOnLastWindowClosed(!tray || !state.settings().keepInTray()); };
  keepInTray();
  QObject::connect(&root.scope(), &ui::AppScope::keepInTrayChanged, &app, keepInTray);
  // A link to open needs the window, whatever the start asked for.
  if (!root.show(!(background && tray) || initialLink.has_value())) return 1;
  [](appstate::AppState& s) -> QCoro::Task<> {
    try {
      co_await s.connection().connectAtStart();
    } catch (const std::exception& e) {
      qWarning("korvid: connect at start failed: %s", e.what());
    }
  }(state);
  auto* window = qobject_cast<QQuickWindow*>(root.engine().rootObjects().value(0));
  if (tray) tray->setWindow(window);
  channel.setReceiver([&root, window](const QString& method, const QString& argument) {
    if (window) {
      window->show();
      window->raise();
      window->requestActivate();
    }
    if (method == QLatin1String("link")) root.link(argument);
  });
  if (qEnvironmentVariableIsSet("KORVID_REPORT_DIALOGS")) {
    // Tests that drive the whole program learn which question it asked.
    QObject::connect(&root.scope(), &ui::AppScope::dialogShown, [](const QString& text) {
      std::printf("dialog: %s\n", QString(text).replace('\n', QLatin1String("\\n")).toUtf8().constData());
      std::fflush(stdout);
    });
  }
  if (qEnvironmentVariableIsSet("KORVID_REPORT_FIRST_FRAME")) {
    // The start-up benchmark times the process up to this line.
    if (window) {
      QObject::connect(window, &QQuickWindow::frameSwapped, window, [window] {
        static bool once = false;
        if (std::exchange(once, true)) return;
        std::fputs("first-frame\n", stdout);
        std::fflush(stdout);
      });
    }
  }
  std::optional<ui::NotifyCount> notifications;
  // The start-up benchmark counts the bindings a traffic sample wakes.
  if (qEnvironmentVariableIsSet("KORVID_REPORT_NOTIFICATIONS")) notifications.emplace(root.scopes());
  return QGuiApplication::exec();
}
