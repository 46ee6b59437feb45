#pragma once

#include <QDateTime>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>

namespace korvid::appstate {

/// A pending timer; destroying it cancels it.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual std::chrono::milliseconds interval() const = 0;
  virtual bool periodic() const = 0;
};

/// Time and timers for the state object. The real one follows the system clock and the event
/// loop; tests substitute one they advance by hand, so hour-long schedules run in microseconds.
class Clock {
 public:
  /// The longest single wait an implementation is asked for: Qt's timers count milliseconds in an
  /// int, and a subscription may ask for a refresh interval of weeks.
  static constexpr std::chrono::milliseconds kLongestWait{std::numeric_limits<int>::max()};

  virtual ~Clock() = default;
  /// The current local time.
  virtual QDateTime now() const = 0;
  /// Runs `callback` once after `interval`, or every `interval` when `periodic`, until the
  /// returned timer is destroyed. The callback is never called from inside the destructor.
  /// Any length is allowed: a longer interval than kLongestWait is waited for in several waits,
  /// each measured against `now()`. The clock must outlive the timer.
  std::unique_ptr<Timer> start(std::chrono::milliseconds interval, bool periodic, std::function<void()> callback);

 protected:
  /// One wait of 0 to kLongestWait, with the contract of `start`.
  virtual std::unique_ptr<Timer> startWait(std::chrono::milliseconds interval, bool periodic,
                                           std::function<void()> callback) = 0;

 private:
  class ChainedTimer;
};

/// The system clock with Qt timers on the current thread's event loop.
std::shared_ptr<Clock> systemClock();

}  // namespace korvid::appstate
