#include "connection_threads.h"

#include <unistd.h>

#include <utility>

namespace korvid::daemon {

ConnectionThreads::ConnectionThreads(Server& server) : server_(server) {
  pthread_attr_init(&attr_);
  pthread_attr_setstacksize(&attr_, kConnectionStack);
  pthread_attr_setdetachstate(&attr_, PTHREAD_CREATE_DETACHED);
}

void ConnectionThreads::serve(int fd) {
  std::unique_lock lock(mutex_);
  slotFree_.wait(lock, [&] { return busy_ < kMaxConnections; });
  ++busy_;
  if (idle_ > 0) {
    pending_.push_back(fd);
    --idle_;
    ready_.notify_one();
    return;
  }
  lock.unlock();
  auto* start = new std::pair<ConnectionThreads*, int>(this, fd);
  pthread_t thread;
  if (pthread_create(&thread, &attr_, &ConnectionThreads::main, start) != 0) {
    ::close(fd);
    delete start;
    release();
  }
}

void* ConnectionThreads::main(void* arg) {
  auto* start = static_cast<std::pair<ConnectionThreads*, int>*>(arg);
  ConnectionThreads* self = start->first;
  int fd = start->second;
  delete start;
  for (;;) {
    self->server_.serveConnection(fd);
    ::close(fd);
    self->release();
    std::unique_lock lock(self->mutex_);
    if (self->idle_ >= kMaxIdle) return nullptr;
    ++self->idle_;
    if (!self->ready_.wait_for(lock, kIdleTime, [&] { return !self->pending_.empty(); })) {
      --self->idle_;
      return nullptr;
    }
    fd = self->pending_.front();
    self->pending_.pop_front();
  }
}

void ConnectionThreads::release() {
  std::lock_guard lock(mutex_);
  --busy_;
  slotFree_.notify_one();
}

}  // namespace korvid::daemon
