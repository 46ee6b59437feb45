// Pictures of the home tab in each connection state, of the servers, settings and account tabs and
// the pages over them, the welcome and sign-in screens and the link dialogs, light and dark, English
// and Russian, drawn
// by the real renderer (run it under a GL-capable display: Xvfb with Mesa). Writes PNG files into
// the directory given as the first argument.
#include <QtQml/qqmlextensionplugin.h>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>

#include "app_scope.h"
#include "korvid_app.h"
#include "ui_fixture.h"

Q_IMPORT_QML_PLUGIN(KorvidPlugin)

using korvid::test::UiFixture;
using korvid::test::waitUntil;

namespace {

// Evaluated in the window's own context, where the app's module is imported.
QVariant eval(QObject* scope, const QString& expr) {
  QQmlExpression e(qmlContext(scope), scope, expr);
  return e.evaluate();
}

QQuickItem* findItem(QQuickItem* item, const QString& name) {
  if (!item) return nullptr;
  if (item->objectName() == name) return item;
  for (auto* child : item->childItems()) {
    if (auto* found = findItem(child, name)) return found;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <output directory> [account screen]\n", argv[0]);
    return 2;
  }
  const QDir out(QString::fromLocal8Bit(argv[1]));
  QDir().mkpath(out.path());
  korvid::ui::prepareToolkit();
  // A second argument draws only the account screens whose names start with it.
  const QString only = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();

  UiFixture fixture;
  // As on a desktop with a tray, so the settings show the row that only a tray makes sense of.
  fixture.scope().setTrayPresent(true);
  QQmlApplicationEngine engine;
  fixture.attach(&engine);
  engine.load(QUrl(QStringLiteral("qrc:/Korvid/Main.qml")));
  if (engine.rootObjects().isEmpty()) return 1;
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  window->resize(420, 900);
  // The app's root shows the window once placed; loaded bare, it is shown here.
  window->show();

  const QString subscription = QStringLiteral(
      "ss://YWVzLTI1Ni1nY206cGFzcw@10.0.0.1:8388#%F0%9F%87%A9%F0%9F%87%AA%20Frankfurt%202\n"
      "ss://YWVzLTI1Ni1nY206cGFzcw@10.0.0.2:8388#%F0%9F%87%B3%F0%9F%87%B1%20Amsterdam\n");
  const QVariantMap headers{
      {"subscription-userinfo", "upload=1073741824; download=4294967296; total=53687091200; expire=1802592000"},
      {"announce", "Maintenance on Sunday 03:00–04:00"}};

  const auto connected = [&] {
    fixture.fresh({});
    fixture.setSubscription(subscription, headers, "https://korvidvpn.com/sub/abc");
    fixture.setFetchedAgo(600);
    fixture.select("🇩🇪 Frankfurt 2");
    fixture.startedAgo(3725);
  };
  struct Shot {
    QString name;
    std::function<void()> setUp;
    int status;
  };
  const std::vector<Shot> shots{
      {"off",
       [&] {
         fixture.fresh({"🇩🇪 Frankfurt 2", "🇳🇱 Amsterdam"});
       },
       korvid::ui::ConnStatus::Off},
      {"connecting",
       [&] {
         fixture.fresh({"🇩🇪 Frankfurt 2", "🇳🇱 Amsterdam"});
         fixture.select("🇩🇪 Frankfurt 2");
         // Held until the next fresh state, so it is drawn while the daemon has not answered.
         fixture.setStartDelayMs(-1);
       },
       korvid::ui::ConnStatus::Connecting},
      {"on", connected, korvid::ui::ConnStatus::On},
      // The same in the window's default size, as a user first sees it (the README's picture).
      {"on-window", connected, korvid::ui::ConnStatus::On},
      {"failed",
       [&] {
         fixture.fresh({"🇩🇪 Frankfurt 2", "🇳🇱 Amsterdam"});
         fixture.select("🇩🇪 Frankfurt 2");
         fixture.setStartError("busy");
       },
       korvid::ui::ConnStatus::Failed},
      {"service-missing",
       [&] {
         fixture.fresh({"🇩🇪 Frankfurt 2", "🇳🇱 Amsterdam"});
         fixture.select("🇩🇪 Frankfurt 2");
         fixture.dropDaemon();
       },
       korvid::ui::ConnStatus::Failed},
  };

  int failures = 0;
  if (only.isEmpty())
    for (const QString lang : {"en", "ru"}) {
      for (const QString theme : {"light", "dark"}) {
        for (const auto& shot : shots) {
          // The connected picture is taller so that every card below the button is in it.
          window->resize(420, shot.name == "on" ? 1180 : shot.name == "on-window" ? 720 : 900);
          shot.setUp();
          fixture.setLocale(lang);
          auto& s = fixture.state();
          s.setTheme(theme == "dark" ? korvid::appservices::ThemeMode::dark : korvid::appservices::ThemeMode::light);
          if (shot.status != korvid::ui::ConnStatus::Off) {
            auto* button = findItem(window->contentItem(), "connectButton");
            QMetaObject::invokeMethod(button, "tap");
          }
          bool reached = waitUntil([&] { return int(s.connection().status()) == shot.status; }, 30000);
          if (shot.name.startsWith("on")) {
            // A minute of traffic that rises and falls, with the details open in the tall picture.
            for (int i = 0; i <= 40; ++i) {
              const double t = i;
              fixture.counters(t * t * 9000 + t * 60000, t * t * 60000 + t * 400000 + (i % 5) * 200000);
              fixture.advance(1000);
            }
            fixture.advance(0);
            auto* details = findItem(window->contentItem(), "detailsCard");
            if (details && shot.name == "on") details->setProperty("open", true);
          }
          // Theme and connect animations come to rest before the picture is taken.
          const double target = theme == "dark" ? 1 : 0;
          auto* face = findItem(window->contentItem(), "connectedFace");
          auto* arrow = shot.name == "on" ? findItem(window->contentItem(), "detailsArrow") : nullptr;
          const double faceTarget = shot.status == korvid::ui::ConnStatus::On ? 1 : 0;
          const bool settled = waitUntil(
              [&] {
                return eval(window, QStringLiteral("Brand.t")).toDouble() == target && fixture.language() == lang &&
                       face && face->opacity() == faceTarget && (!arrow || arrow->rotation() == 180);
              },
              30000);
          if (!reached || !settled) {
            std::fprintf(stderr, "%s: status %d (wanted %d), theme %g, language %s, face %g\n", qPrintable(shot.name),
                         int(s.connection().status()), shot.status, eval(window, QStringLiteral("Brand.t")).toDouble(),
                         qPrintable(fixture.language()), face ? face->opacity() : -1.0);
          }
          reached = reached && settled;
          // Two frames after the last change, so what is grabbed is what a user would see.
          for (int i = 0; i < 2; ++i) {
            window->requestUpdate();
            QEventLoop loop;
            QObject::connect(window, &QQuickWindow::frameSwapped, &loop, &QEventLoop::quit);
            loop.exec();
          }
          const QString file = out.filePath(QString("home-%1-%2-%3.png").arg(shot.name, theme, lang));
          if (!reached || !window->grabWindow().save(file)) {
            std::fprintf(stderr, "failed: %s\n", qPrintable(file));
            ++failures;
          } else {
            std::printf("%s\n", qPrintable(file));
          }
          fixture.settle();
          fixture.restoreDaemon();
        }
      }
    }

  // The other tabs and the pages over the shell, on a subscription of the service's own site with
  // sections, notices and a balancer, slow and failed servers, and one link of the user's own.
  auto object = [](QString remarks, int n, const char* protocol = "trojan") {
    return QString(
               R"({"remarks":"%1","outbounds":[{"tag":"proxy","protocol":"%2","settings":{"servers":[{"address":"10.0.0.%3","port":443,"password":"p"}]}}]})")
        .arg(remarks, protocol)
        .arg(n + 1);
  };
  const QString sections =
      "[" +
      QStringList{
          R"({"remarks":"⭐ Premium","outbounds":[{"protocol":"freedom"}]})",
          object("🇩🇪 Frankfurt 2", 0),
          object("🇳🇱 Amsterdam", 1),
          object("🇫🇮 Helsinki", 2, "hysteria"),
          R"({"remarks":"⚖️ Balancer","outbounds":[{"tag":"b1","protocol":"trojan","settings":{"servers":[{"address":"10.0.0.4","port":443,"password":"p"}]}},{"tag":"b2","protocol":"trojan","settings":{"servers":[{"address":"10.0.0.5","port":443,"password":"p"}]}}],"routing":{"balancers":[{"tag":"auto","selector":["b"]}],"rules":[{"type":"field","network":"tcp,udp","balancerTag":"auto"}]}})",
          R"({"remarks":"🎁 Free","outbounds":[{"protocol":"freedom"}]})",
          object("🇺🇸 New York — a very long server name that needs two lines", 5),
          object("🇹🇷 Istanbul", 6)}
          .join(",") +
      "]";
  struct Page {
    QString name;
    int tab;
    QString page;
  };
  const std::vector<Page> pages{{"servers", 1, ""},         {"settings", 3, ""},        {"settings-end", 3, ""},
                                {"apps", 3, "apps"},        {"nets", 3, "nets"},        {"diag", 3, "diag"},
                                {"settings-remove", 3, ""}, {"settings-copied", 3, ""}, {"diag-report", 3, "diag"}};
  // What is opened over a page before its picture: the item, what it runs, when it is up, how it goes.
  struct Over {
    const char* item;
    QString open, shown, close;
  };
  const std::map<QString, Over> overs{
      {"settings-remove", {"settingsTab", "removeDialog.open()", "removeDialog.opened", "removeDialog.close()"}},
      {"settings-copied", {"copyRow", "onTap()", "true", ""}},
      {"diag-report", {"showReport", "onPress()", "reportDialog.opened", "reportDialog.close()"}},
  };
  if (only.isEmpty())
    for (const QString lang : {"en", "ru"}) {
      for (const QString theme : {"light", "dark"}) {
        for (const auto& page : pages) {
          window->resize(420, 900);
          fixture.fresh({"🇵🇱 Warsaw (my VPS)"});
          fixture.serveSubscription(sections);
          fixture.importSubscription("demo");
          fixture.setFetchedAgo(600);
          fixture.setLocale(lang);
          auto& s = fixture.state();
          s.setTheme(theme == "dark" ? korvid::appservices::ThemeMode::dark : korvid::appservices::ThemeMode::light);
          fixture.probe(0, true, 84);
          fixture.probe(1, true, 260);
          fixture.probe(2, true, 640);
          fixture.probe(3, true, 120);
          fixture.probe(4, true, 130);
          fixture.probe(5, false, 0);
          fixture.probe(6, true, 1450);
          fixture.probe(7, true, 95);
          if (page.name == "servers") {
            s.settings().setSelected("🇳🇱 Amsterdam");
            s.settings().setFavorites({"🇩🇪 Frankfurt 2"});
            s.settings().setPingMethod(korvid::appservices::PingMethod::tcp);
            korvid::test::PartAccess::announce(s);
            korvid::test::run(s.serverList().probeServers());
          }
          if (page.name == "apps") {
            fixture.fakePrograms({{"100", "/usr/lib/firefox/firefox"},
                                  {"101", "/usr/bin/telegram-desktop"},
                                  {"102", "/home/u/.steam/steam"},
                                  {"103", "/usr/share/discord/Discord"},
                                  {"104", "/usr/bin/zsh"}});
          }
          if (page.name == "diag") korvid::test::run(s.diagnostics().runDiagnostics());
          auto* shell = findItem(window->contentItem(), "shell");
          if (!shell) {
            ++failures;
            continue;
          }
          shell->setProperty("current", page.tab);
          shell->setProperty("page", page.page);
          const double target = theme == "dark" ? 1 : 0;
          const bool settled = waitUntil(
              [&] {
                auto* loader = findItem(window->contentItem(), "pageLoader");
                const bool pageUp = page.page.isEmpty() || (loader && loader->property("item").value<QObject*>());
                auto* loading = page.name == "apps" ? findItem(window->contentItem(), "appsLoading") : nullptr;
                return eval(window, QStringLiteral("Brand.t")).toDouble() == target && fixture.language() == lang &&
                       pageUp && (!loading || !loading->isVisible());
              },
              30000);
          auto frames = [&] {
            for (int i = 0; i < 2; ++i) {
              window->requestUpdate();
              QEventLoop loop;
              QObject::connect(window, &QQuickWindow::frameSwapped, &loop, &QEventLoop::quit);
              loop.exec();
            }
          };
          frames();
          if (page.name == "settings-end") {
            // The rest of the tab, scrolled to its end once it is laid out: the last rows and the versions.
            if (auto* list = findItem(window->contentItem(), "settingsList")) {
              list->setProperty("contentY", std::max(0.0, list->property("contentHeight").toDouble() - list->height()));
            }
            frames();
          }
          QQuickItem* overItem = nullptr;
          bool overShown = true;
          if (auto over = overs.find(page.name); over != overs.end()) {
            overItem = findItem(window->contentItem(), QString::fromLatin1(over->second.item));
            overShown = overItem != nullptr;
            if (overItem) {
              eval(overItem, over->second.open);
              overShown = waitUntil([&] { return eval(overItem, over->second.shown).toBool(); }, 10000);
              frames();
            }
          }
          const QString file = out.filePath(QString("%1-%2-%3.png").arg(page.name, theme, lang));
          if (!settled || !overShown || !window->grabWindow().save(file)) {
            std::fprintf(stderr, "failed: %s\n", qPrintable(file));
            ++failures;
          } else {
            std::printf("%s\n", qPrintable(file));
          }
          if (auto over = overs.find(page.name); overItem && !over->second.close.isEmpty()) {
            eval(overItem, over->second.close);
          }
          // A message outlives its picture by seconds; the next picture starts without it.
          if (auto* toast = findItem(window->contentItem(), "toast")) toast->setProperty("visible", false);
          if (auto* list = findItem(window->contentItem(), "settingsList")) list->setProperty("contentY", 0.0);
          shell->setProperty("page", QString());
          shell->setProperty("current", 0);
          fixture.settle();
        }
      }
    }

  // The welcome and sign-in screens, the account tab and the link dialogs, with a user's data.
  struct Screen {
    QString name;
    std::function<void()> setUp;
    // A QML expression in the window's context that holds once the picture is ready.
    QString ready;
  };
  auto signIn = [&](const QVariantMap& account) {
    fixture.serveAccount(account);
    auto failure = korvid::test::run(fixture.state().accountSession().loginEmail("user@example.com", "secret1"));
    if (failure) std::fprintf(stderr, "sign-in failed: %s\n", failure->c_str());
  };
  auto item = [&](const char* name) { return findItem(window->contentItem(), QString::fromLatin1(name)); };
  auto set = [&](const char* name, const char* property, const QVariant& value) {
    if (auto* found = item(name)) found->setProperty(property, value);
  };
  auto accountTab = [&] {
    if (auto* shell = item("shell")) shell->setProperty("current", 2);
  };
  const QString dialogUp = QStringLiteral("Links.lastDialog !== null && Links.lastDialog.opened");
  const QString frankfurt = fixture.link(0, QStringLiteral("🇩🇪 Frankfurt 2"));
  const std::vector<Screen> screens{
      {"welcome", [] {}, "AppScope.showShell === false"},
      {"welcome-telegram-waiting", [&] { eval(window, QStringLiteral("AccountScope.startTelegramLogin()")); },
       "AccountScope.tgWaiting"},
      {"email-signin",
       [&] {
         set("welcome", "emailOpen", true);
         set("emailField", "text", "anna.petrova@example.com");
         set("passwordField", "text", "secret");
         // The service answers in the app's language.
         set("emailForm", "error",
             fixture.language() == "ru" ? "Неверный email или пароль" : "Wrong email or password");
       },
       "true"},
      {"email-register",
       [&] {
         set("welcome", "emailOpen", true);
         set("emailForm", "register", true);
         set("nameField", "text", "Anna");
         set("emailField", "text", "anna.petrova@example.com");
       },
       "true"},
      {"email-code",
       [&] {
         set("welcome", "emailOpen", true);
         set("emailForm", "register", true);
         set("emailField", "text", "anna.petrova@example.com");
         set("passwordField", "text", "secret22");
         set("emailForm", "confirm", true);
       },
       "true"},
      {"account-signed-out",
       [&] {
         korvid::test::run(fixture.state().serverList().addLinks(frankfurt.toStdString()));
         accountTab();
       },
       "true"},
      {"account-active",
       [&] {
         signIn({{"name", "Anna Petrova"},
                 {"email", "anna.petrova@example.com"},
                 {"telegram_id", 512093417},
                 {"sub_active", true},
                 {"expiry_date", "2027-03-01"},
                 {"traffic", "34.2"},
                 {"device_limit", 3},
                 {"price", 299},
                 {"trial_used", true}});
         accountTab();
       },
       "AccountScope.hasAccount"},
      {"account-no-telegram",
       [&] {
         signIn({{"email", "anna.petrova@example.com"}, {"sub_active", false}, {"price", 299.5}});
         accountTab();
       },
       "AccountScope.hasAccount"},
      {"account-foreign",
       [&] {
         fixture.serveSubscription(frankfurt);
         fixture.importSubscription("family");
         signIn({{"telegram_id", 77120458}, {"sub_active", false}});
         accountTab();
       },
       "AccountScope.hasAccount && AccountScope.foreignSub"},
      {"dialog-import",
       [&] {
         fixture.serveSubscription(frankfurt);
         fixture.importSubscription("current");
         eval(window, QStringLiteral("Links.importLink('https://sub.example.net/s/8f2c41')"));
       },
       dialogUp},
      {"dialog-server",
       [&] {
         eval(window, QStringLiteral("Links.addServerLink('%1')").arg(fixture.link(1, QStringLiteral("🇳🇱 My VPS"))));
       },
       dialogUp},
      {"dialog-telegram",
       [&] {
         fixture.setProperty("telegramInstalled", false);
         eval(window, QStringLiteral("Links.telegramLogin()"));
       },
       dialogUp},
      {"dialog-payment",
       [&] {
         signIn({{"email", "anna.petrova@example.com"}, {"sub_active", false}, {"telegram_id", 512093417}});
         accountTab();
         eval(window, QStringLiteral("Links.openPayment()"));
       },
       dialogUp},
  };
  for (const QString lang : {"en", "ru"}) {
    for (const QString theme : {"light", "dark"}) {
      for (const auto& screen : screens) {
        if (!screen.name.startsWith(only)) continue;
        window->resize(420, 900);
        fixture.fresh({});
        fixture.setLocale(lang);
        auto& s = fixture.state();
        s.setTheme(theme == "dark" ? korvid::appservices::ThemeMode::dark : korvid::appservices::ThemeMode::light);
        screen.setUp();
        const double target = theme == "dark" ? 1 : 0;
        const bool settled = waitUntil(
            [&] {
              return eval(window, QStringLiteral("Brand.t")).toDouble() == target && fixture.language() == lang &&
                     eval(window, screen.ready).toBool();
            },
            30000);
        for (int i = 0; i < 3; ++i) {
          window->requestUpdate();
          QEventLoop loop;
          QObject::connect(window, &QQuickWindow::frameSwapped, &loop, &QEventLoop::quit);
          loop.exec();
        }
        const QString file = out.filePath(QString("%1-%2-%3.png").arg(screen.name, theme, lang));
        if (!settled || !window->grabWindow().save(file)) {
          std::fprintf(stderr, "failed: %s\n", qPrintable(file));
          ++failures;
        } else {
          std::printf("%s\n", qPrintable(file));
        }
        eval(window, QStringLiteral("if (Links.lastDialog) Links.lastDialog.close()"));
        // Faded out before the next picture.
        waitUntil([&] { return eval(window, QStringLiteral("Links.shownDialogs")).toInt() == 0; });
        s.accountSession().cancelTelegramLogin();
        if (auto* shell = item("shell")) shell->setProperty("current", 0);
        set("welcome", "emailOpen", false);
        fixture.settle();
      }
    }
  }
  return failures ? 1 : 0;
}
