#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "net/asio_net.h"

namespace korvid::engine::net {

/// Owns the coroutines an object starts, so that the object can end them:
/// each runs with a cancellation slot of the group's, and `cancel` makes the
/// operation every one of them awaits complete with operation_aborted.
/// Used from the io thread only, or while the io_context is not running;
/// cancel before the io_context is destroyed (the destructor does not, as
/// the operations may already be gone by then).
class TaskGroup {
 public:
  explicit TaskGroup(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  template <class T>
  void spawn(awaitable<T> task) {
    // Finished tasks are forgotten in batches: amortised constant per spawn.
    if (tasks_.size() >= 2 * swept_) {
      std::erase_if(tasks_, [](const auto& t) { return t->done; });
      swept_ = std::max<std::size_t>(tasks_.size(), 16);
    }
    auto t = std::make_shared<Task>();
    tasks_.push_back(t);
    asio::co_spawn(
        ex_, std::move(task),
        asio::bind_cancellation_slot(t->signal.slot(), [t](std::exception_ptr, auto&&...) { t->done = true; }));
  }

  /// Asks every task still running to end at its current await. Each is
  /// asked once: a second call touches nothing, so it is safe however late.
  void cancel() {
    for (auto& t : tasks_) {
      if (!t->done && !std::exchange(t->cancelled, true)) t->signal.emit(asio::cancellation_type::terminal);
    }
  }

 private:
  struct Task {
    asio::cancellation_signal signal;
    bool done = false;
    bool cancelled = false;
  };
  asio::any_io_executor ex_;
  std::vector<std::shared_ptr<Task>> tasks_;
  std::size_t swept_ = 16;
};

}  // namespace korvid::engine::net
