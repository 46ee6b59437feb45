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

 protected:
  std::unique_ptr<Timer> startWait(std::chrono::milliseconds interval, bool periodic,
                                   std::function<void()> callback) override {
    return std::make_unique<QtTimer>(interval, periodic, std::move(callback));
  }
};

}  // namespace

// A wait longer than one timer can hold, made of one-shot waits of at most kLongestWait. Each one,
// when it ends, compares the clock with the due time, so timers that end early (Qt's coarse timers
// may) or late do not shift the schedule.
class Clock::ChainedTimer : public Timer {
 public:
  ChainedTimer(Clock& clock, std::chrono::milliseconds interval, bool periodic, std::function<void()> callback)
      : clock_(clock), interval_(interval), periodic_(periodic), callback_(std::move(callback)) {
    due_ = clock_.now().addMSecs(interval_.count());
    arm();
  }
  std::chrono::milliseconds interval() const override { return interval_; }
  bool periodic() const override { return periodic_; }

 private:
  void arm() {
    const std::chrono::milliseconds left{std::max<qint64>(clock_.now().msecsTo(due_), 0)};
    // Replacing the wait from inside its own callback is allowed by the contract of startWait.
    leg_ = clock_.startWait(std::min(left, kLongestWait), false, [this] { legEnded(); });
  }
  void legEnded() {
    if (clock_.now() < due_) {
      arm();
      return;
    }
    // The callback may destroy this timer, so nothing of it is touched afterwards.
    std::function<void()> callback = callback_;
    if (periodic_) {
      due_ = clock_.now().addMSecs(interval_.count());
      arm();
    }
    callback();
  }

  Clock& clock_;
  std::chrono::milliseconds interval_;
  bool periodic_;
  std::function<void()> callback_;
  QDateTime due_;
  std::unique_ptr<Timer> leg_;
};

std::unique_ptr<Timer> Clock::start(std::chrono::milliseconds interval, bool periodic,
                                    std::function<void()> callback) {
  interval = std::max(interval, std::chrono::milliseconds(0));
  if (interval <= kLongestWait) return startWait(interval, periodic, std::move(callback));
  return std::make_unique<ChainedTimer>(*this, interval, periodic, std::move(callback));
}

std::shared_ptr<Clock> systemClock() { return std::make_shared<SystemClock>(); }

}  // namespace korvid::appstate
