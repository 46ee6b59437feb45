#include "net/relay.h"

#include <fcntl.h>
#include <unistd.h>

namespace korvid::engine::net {

namespace {

constexpr std::size_t kPipeSize = 1 << 20;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
      // A bigger pipe moves more per splice; the default 64 KiB still works.
      ::fcntl(w, F_SETPIPE_SZ, static_cast<int>(kPipeSize));
    }
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

}  // namespace

void addTo(const std::vector<stats::Counter*>& counters, std::int64_t n) {
  for (auto* c : counters) stats::bump(c, n);
}

awaitable<void> spliceOneWay(tcp::socket& from, tcp::socket& to, const std::vector<stats::Counter*>& counters,
                             Activity& activity) {
  Pipe pipe;
  if (pipe.r < 0) throw boost::system::system_error(errno, boost::system::system_category());
  for (;;) {
    ssize_t n = ::splice(from.native_handle(), nullptr, pipe.w, nullptr, kPipeSize,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        co_await from.async_wait(tcp::socket::wait_read, asio::use_awaitable);
        continue;
      }
      throw boost::system::system_error(errno, boost::system::system_category());
    }
    activity.last = Clock::now();
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0) {
      ssize_t m = ::splice(pipe.r, nullptr, to.native_handle(), nullptr, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m < 0) {
        if (errno == EAGAIN || errno == EINTR) {
          co_await to.async_wait(tcp::socket::wait_write, asio::use_awaitable);
          continue;
        }
        throw boost::system::system_error(errno, boost::system::system_category());
      }
      left -= static_cast<std::size_t>(m);
    }
    addTo(counters, n);
  }
  boost::system::error_code ec;
  to.shutdown(tcp::socket::shutdown_send, ec);
}

awaitable<void> idleWatch(Activity& activity, std::chrono::seconds idle) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto due = activity.last + idle;
    if (Clock::now() >= due) co_return;
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace korvid::engine::net
