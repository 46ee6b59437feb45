// The desktop colour scheme through a stand-in of the freedesktop settings portal on a private
// session bus (run under dbus-run-session).
#include "desktop_scheme.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QSignalSpy>
#include <QTest>

using korvid::ui::DesktopScheme;

namespace {

// Puts a fake settings portal on a second, named session bus connection and checks what
// DesktopScheme makes of its answers. init builds and registers a portal that starts at value 1,
// and cleanup takes it down, so both tests begin alike and can adjust portal_ before they create a
// DesktopScheme. The scheme's first read and the later SettingChanged signals both show up as its
// changed signal, which the tests wait for.
const char* kPath = "/org/freedesktop/portal/desktop";

// Answers ReadOne (version 2) or only Read (older portals, one more variant level).
class FakePortal : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  FakePortal(QObject* parent, uint scheme) : QDBusAbstractAdaptor(parent), scheme(scheme) { setAutoRelaySignals(true); }
  uint scheme;
  bool legacy = false;

 public slots:
  QDBusVariant ReadOne(const QString& group, const QString& key, const QDBusMessage& msg) {
    if (legacy) {
      // Keeps QtDBus from replying with the return value, so the error sent by hand is the only
      // answer the caller gets.
      msg.setDelayedReply(true);
      QDBusConnection::connectToBus(QDBusConnection::SessionBus, "portal")
          .send(msg.createErrorReply(QDBusError::UnknownMethod, "no ReadOne"));
      return {};
    }
    return QDBusVariant(answer(group, key));
  }
  QDBusVariant Read(const QString& group, const QString& key) {
    // Wraps twice: for scheme 1 the reply is a variant holding a variant holding 1, where ReadOne
    // has a single variant.
    return QDBusVariant(QVariant::fromValue(QDBusVariant(answer(group, key))));
  }

 signals:
  void SettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

 private:
  QVariant answer(const QString& group, const QString& key) const {
    return group == "org.freedesktop.appearance" && key == "color-scheme" ? QVariant(scheme) : QVariant(0u);
  }
};

}  // namespace

class DesktopSchemeTest : public QObject {
  Q_OBJECT

 private slots:
  // The portal has a connection of its own, as it would in its own process.
  static QDBusConnection portalBus() { return QDBusConnection::connectToBus(QDBusConnection::SessionBus, "portal"); }

  void init() {
    auto bus = portalBus();
    if (!bus.isConnected()) QSKIP("no session bus (run under dbus-run-session)");
    // The host owns the adaptor as its child, so portal_ is valid only until cleanup resets host_.
    host_ = std::make_unique<QObject>();
    portal_ = new FakePortal(host_.get(), 1);
    QVERIFY(bus.registerObject(kPath, host_.get()));
    QVERIFY(bus.registerService("org.freedesktop.portal.Desktop"));
  }
  void cleanup() {
    auto bus = portalBus();
    bus.unregisterService("org.freedesktop.portal.Desktop");
    bus.unregisterObject(kPath);
    host_.reset();
  }

  void followsThePortalAndItsChanges() {
    DesktopScheme scheme;
    QSignalSpy changed(&scheme, &DesktopScheme::changed);
    QVERIFY(changed.wait());
    QVERIFY(scheme.dark());
    // "prefer light" and "no preference" both give the light set.
    emit portal_->SettingChanged("org.freedesktop.appearance", "color-scheme", QDBusVariant(2u));
    QVERIFY(changed.wait());
    QVERIFY(!scheme.dark());
    emit portal_->SettingChanged("org.freedesktop.appearance", "color-scheme", QDBusVariant(1u));
    QVERIFY(changed.wait());
    QVERIFY(scheme.dark());
    emit portal_->SettingChanged("org.freedesktop.appearance", "color-scheme", QDBusVariant(0u));
    QVERIFY(changed.wait());
    QVERIFY(!scheme.dark());
    // One change for the first answer and three for the signals. The order 2, 1, 0 makes each
    // signal flip dark().
    QCOMPARE(changed.size(), 4);
  }

  void olderPortalsAnswerThroughRead() {
    // Set before the scheme exists, so that its first ReadOne already meets the error.
    portal_->legacy = true;
    DesktopScheme scheme;
    QSignalSpy changed(&scheme, &DesktopScheme::changed);
    QVERIFY(changed.wait());
    QVERIFY(scheme.dark());
  }

 private:
  std::unique_ptr<QObject> host_;
  FakePortal* portal_ = nullptr;
};

QTEST_GUILESS_MAIN(DesktopSchemeTest)

#include "desktop_scheme_test.moc"
