#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QVariant>
#include <memory>

namespace korvid::ui {

/// Runs the operations the screens start. An operation whose answer a screen waits for gets a
/// ticket, and `finished` carries the ticket with the answer once it ends (never before the call
/// that handed the ticket out has returned).
class TicketRunner : public QObject {
  Q_OBJECT

 public:
  explicit TicketRunner(QObject* parent = nullptr) : QObject(parent) {}

  /// Runs an operation nobody waits for; a failure the state did not turn into state is logged.
  void start(QCoro::Task<> task);
  /// Runs an operation whose answer goes out through `finished`; gives its ticket.
  int answer(QCoro::Task<QVariant> task);
  /// No operation started here is still running.
  bool idle() const { return *running_ == 0; }

 signals:
  /// The answer of the operation that handed out `ticket`.
  void finished(int ticket, const QVariant& result);

 private:
  // Shared with the operations, which may end after the runner.
  std::shared_ptr<int> running_ = std::make_shared<int>(0);
  int tickets_ = 0;
};

}  // namespace korvid::ui
