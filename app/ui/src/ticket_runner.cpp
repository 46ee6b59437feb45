#include "ticket_runner.h"

#include <QPointer>
#include <exception>

namespace korvid::ui {

void TicketRunner::start(QCoro::Task<> task) {
  // The wrapper's frame keeps the operation alive after the dropped Task object; failures the
  // state did not turn into state are unexpected and only logged.
  ++*running_;
  [](QCoro::Task<> t, std::shared_ptr<int> running) -> QCoro::Task<> {
    try {
      co_await t;
    } catch (const std::exception& e) {
      qWarning("korvid: operation failed: %s", e.what());
    }
    --*running;
  }(std::move(task), running_);
}

int TicketRunner::answer(QCoro::Task<QVariant> task) {
  const int ticket = ++tickets_;
  start([](QCoro::Task<QVariant> t, QPointer<TicketRunner> self, int ticket) -> QCoro::Task<> {
    QVariant result = co_await t;
    // Queued, so that an operation that ends without waiting still answers after its caller has
    // kept the ticket.
    if (self) {
      QMetaObject::invokeMethod(
          self.data(),
          [self, ticket, result] {
            if (self) emit self->finished(ticket, result);
          },
          Qt::QueuedConnection);
    }
  }(std::move(task), QPointer<TicketRunner>(this), ticket));
  return ticket;
}

}  // namespace korvid::ui
