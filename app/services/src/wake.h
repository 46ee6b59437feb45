#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <memory>
#include <utility>
#include <vector>

namespace korvid::appservices::detail {

/// Suspends a coroutine until the first of several signals fires or a time limit runs out.
/// Made fresh for each wait; `co_await wake.wait()` gives false when the time ran out. Callers check
/// their condition before waiting, so a signal that fired earlier is never lost.
class Wake {
 public:
  explicit Wake(std::chrono::milliseconds timeout) : timer_(new QTimer) {
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);
    timer_->setInterval(std::max(timeout, std::chrono::milliseconds{0}));
    conns_.push_back(QObject::connect(timer_, &QTimer::timeout, [this] { fire(false); }));
  }
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  ~Wake() {
    *alive_ = false;
    release();
  }

  template <typename Sender, typename Signal>
  Wake& on(const Sender* sender, Signal signal) {
    conns_.push_back(QObject::connect(sender, signal, timer_, [this] { fire(true); }));
    return *this;
  }

  /// The awaitable; the Wake itself stays put (coroutine frameworks copy what they await).
  struct Awaiter {
    Wake* wake;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
      wake->handle_ = handle;
      wake->timer_->start();
    }
    bool await_resume() const noexcept { return wake->signalled_; }
  };
  Awaiter wait() { return Awaiter{this}; }

 private:
  void fire(bool signalled) {
    if (!handle_) return;
    signalled_ = signalled;
    auto handle = std::exchange(handle_, {});
    release();
    // Resume from the event loop, not inside the signal: the coroutine may go on to destroy
    // the very object that is emitting (a socket, a reply, its manager).
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [handle, alive = alive_] {
          if (*alive) handle.resume();
        },
        Qt::QueuedConnection);
  }
  void release() {
    for (auto& c : conns_) QObject::disconnect(c);
    conns_.clear();
    if (timer_) {
      timer_->stop();
      // The timer may be the sender that is emitting right now.
      timer_->deleteLater();
      timer_ = nullptr;
    }
  }

  QTimer* timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<QMetaObject::Connection> conns_;
  std::coroutine_handle<> handle_;
  bool signalled_ = false;
};

}  // namespace korvid::appservices::detail
