#include "notify_count.h"

#include <QMetaMethod>
#include <QMetaProperty>
#include <QSet>
#include <QTimer>
#include <algorithm>
#include <cstdio>

namespace korvid::ui {

namespace {

// QObject::receivers is protected; a member pointer taken inside a subclass reaches it on any
// object. It also counts the QML bindings that captured the signal, which plain connections
// would not show.
struct Receivers : QObject {
  static int of(const QObject* object, const QMetaMethod& signal) {
    const QByteArray name = QByteArray::number(QSIGNAL_CODE) + signal.methodSignature();
    return (object->*(&Receivers::receivers))(name.constData());
  }
};

}  // namespace

NotifyCount::NotifyCount(std::vector<QObject*> watched, QObject* parent) : QObject(parent) {
  const QMetaMethod slot = metaObject()->method(metaObject()->indexOfSlot("notified()"));
  for (QObject* object : watched) {
    const QMetaObject* meta = object->metaObject();
    QSet<int> notifiers;
    for (int i = 0; i < meta->propertyCount(); ++i) {
      const QMetaProperty property = meta->property(i);
      if (property.hasNotifySignal()) notifiers.insert(property.notifySignalIndex());
    }
    for (int index : notifiers) QObject::connect(object, meta->method(index), this, slot);
  }
}

void NotifyCount::notified() {
  const QMetaMethod signal = sender()->metaObject()->method(senderSignalIndex());
  // Our own connection is one of the receivers.
  total_ += uint64_t(std::max(0, Receivers::of(sender(), signal) - 1));
  if (reportQueued_) return;
  reportQueued_ = true;
  QTimer::singleShot(0, this, &NotifyCount::report);
}

void NotifyCount::report() {
  reportQueued_ = false;
  std::printf("binding-notifications %llu\n", static_cast<unsigned long long>(total_));
  std::fflush(stdout);
}

}  // namespace korvid::ui
