#include "korvid/appstate/clock.h"

#include <QTimer>

namespace korvid::appstate {

namespace {

class QtTimer : public Timer {
 public:
  QtTimer(std::chrono::milliseconds interval, bool periodic, std::function<void()> callback)
      : timer_(new QTimer), interval_(interval), periodic_(periodic) {
    timer_->setSingleShot(!periodic);
    timer_->setInterval(interval);
    QObject::connect(timer_, &QTimer::timeout, timer_, std::move(callback));
    timer_->start();
  }
  ~QtTimer() override {
    timer_->stop();
    // The timer may be the one whose timeout is being delivered right now (a tick that cancels
    // its own timer), so it is let go from the event loop.
    timer_->disconnect();
    timer_->deleteLater();
  }
  std::chrono::milliseconds interval() const override { return interval_; }
  bool periodic() const override { return periodic_; }

 private:
  QTimer* timer_;
  std::chrono::milliseconds interval_;
  bool periodic_;
};

class SystemClock : public Clock {
 public:
  QDateTime now() const override { return QDateTime::currentDateTime(); }
  std::unique_ptr<Timer> start(std::chrono::milliseconds interval, bool periodic,
                               std::function<void()> callback) override {
    return std::make_unique<QtTimer>(interval, periodic, std::move(callback));
  }
};

}  // namespace

std::shared_ptr<Clock> systemClock() { return std::make_shared<SystemClock>(); }

}  // namespace korvid::appstate
