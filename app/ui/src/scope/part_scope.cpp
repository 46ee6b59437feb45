#include "part_scope.h"

#include <QMetaProperty>

#include "app_scope.h"
#include "ticket_runner.h"

namespace korvid::ui {

PartScope::PartScope(appstate::AppState& state, AppScope& app, QObject* parent)
    : QObject(parent), state_(&state), app_(app) {}

PartScope::~PartScope() = default;

void PartScope::setState(appstate::AppState& state) {
  for (const auto& c : bound_) QObject::disconnect(c);
  bound_.clear();
  state_ = &state;
  bind();
  std::vector<QMetaMethod> every;
  const QMetaObject* meta = metaObject();
  for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
    if (meta->property(i).hasNotifySignal()) every.push_back(meta->property(i).notifySignal());
  }
  notify(every);
}

QString PartScope::language() const {
  return app_.language();
}

std::vector<QMetaMethod> PartScope::notifiersOf(std::initializer_list<const char*> properties) const {
  std::vector<QMetaMethod> out;
  const QMetaObject* meta = metaObject();
  for (const char* name : properties) {
    const int index = meta->indexOfProperty(name);
    Q_ASSERT_X(index >= 0 && meta->property(index).hasNotifySignal(), "PartScope::follow", name);
    out.push_back(meta->property(index).notifySignal());
  }
  return out;
}

void PartScope::notify(const std::vector<QMetaMethod>& notifiers) {
  // Invoking a signal's method on its object emits it.
  for (const QMetaMethod& signal : notifiers) signal.invoke(this, Qt::DirectConnection);
}

void PartScope::start(QCoro::Task<> task) {
  app_.runner().start(std::move(task));
}

int PartScope::answer(QCoro::Task<QVariant> task) {
  return app_.runner().answer(std::move(task));
}

}  // namespace korvid::ui
