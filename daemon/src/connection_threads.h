#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "korvid/daemon/server.h"

namespace korvid::daemon {

// Serves each accepted connection on a thread of its own. Threads that finish
// a connection wait a while for the next one instead of exiting, so a burst
// of short requests does not pay for a thread start each time.
class ConnectionThreads {
 public:
  explicit ConnectionThreads(Server& server);

  /// Serves `fd` on a thread and closes it afterwards. At the cap the caller
  /// (the accept loop) waits here and further clients wait in the listen
  /// backlog; each connection ends within its read deadline.
  void serve(int fd);

 private:
  static void* main(void* arg);
  void release();

  static constexpr int kMaxIdle = 16;
  static constexpr int kMaxConnections = 64;
  static constexpr auto kIdleTime = std::chrono::seconds(30);

  Server& server_;
  pthread_attr_t attr_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable slotFree_;
  std::deque<int> pending_;
  int idle_ = 0;
  int busy_ = 0;  // connections being served
};

}  // namespace korvid::daemon
