#pragma once

#include <QCoro/QCoroTask>
#include <QMetaMethod>
#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>
#include <initializer_list>
#include <vector>

namespace korvid::appstate {
class AppState;
}

namespace korvid::ui {

class AppScope;

/// What the screens' scopes over the parts of the state share: the state they read, the app
/// scope's runner for the operations they start, and the way a part's signal reaches the
/// notifications of exactly the properties that show it.
class PartScope : public QObject {
  Q_OBJECT

 public:
  PartScope(appstate::AppState& state, AppScope& app, QObject* parent);
  ~PartScope() override;

  /// Follows another state object (a test's fresh one); every property is announced again.
  void setState(appstate::AppState& state);
  /// The language the screens are in, for the texts this scope formats.
  QString language() const;

 protected:
  /// Connects the current state's signals through `follow`; run again by `setState`.
  virtual void bind() = 0;

  /// Each `signal` of `sender` sends the notifications of the named properties of this scope.
  template <typename Sender, typename Signal>
  void follow(Sender* sender, Signal signal, std::initializer_list<const char*> properties) {
    std::vector<QMetaMethod> notifiers = notifiersOf(properties);
    bound_.push_back(QObject::connect(sender, signal, this, [this, notifiers] { notify(notifiers); }));
  }
  /// Each `signal` of `sender` runs `then` first (a cache that the notified bindings read afresh).
  template <typename Sender, typename Signal>
  void follow(Sender* sender, Signal signal, std::function<void()> then) {
    bound_.push_back(QObject::connect(sender, signal, this, std::move(then)));
  }

  void start(QCoro::Task<> task);
  int answer(QCoro::Task<QVariant> task);

  appstate::AppState* state_;
  AppScope& app_;

 private:
  std::vector<QMetaMethod> notifiersOf(std::initializer_list<const char*> properties) const;
  void notify(const std::vector<QMetaMethod>& notifiers);

  std::vector<QMetaObject::Connection> bound_;
};

}  // namespace korvid::ui
