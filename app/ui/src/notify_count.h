#pragma once

#include <QObject>
#include <cstdint>
#include <vector>

namespace korvid::ui {

/// Counts how many QML bindings the screens' scope objects wake: on every property notification of
/// a watched object it adds the number of receivers of that signal (each is a binding or handler
/// that runs again). The start-up benchmark reads the running total from standard output, printed
/// once per burst of notifications, and divides it by the traffic samples it served.
class NotifyCount : public QObject {
  Q_OBJECT

 public:
  explicit NotifyCount(std::vector<QObject*> watched, QObject* parent = nullptr);

  uint64_t total() const { return total_; }

 private slots:
  void notified();

 private:
  void report();

  uint64_t total_ = 0;
  bool reportQueued_ = false;
};

}  // namespace korvid::ui
