#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "dispatcher.h"
#include "dns/dns_client.h"
#include "inbound/socks_inbound.h"
#include "inbound/tun_inbound.h"
#include "korvid/engine/engine.h"
#include "net/asio_net.h"
#include "net/socket_factory.h"
#include "net/task_group.h"
#include "outbound/proxy_outbound.h"
#include "outbound/relay.h"
#include "route/router.h"
#include "stats/stats.h"

namespace korvid::engine {

using namespace net;

class InstanceImpl {
 public:
  explicit InstanceImpl(config::Config cfg) : cfg_(std::move(cfg)) {}

  Result<void> build() {
    auto router = route::Router::build(cfg_.outbounds, cfg_.rules, cfg_.balancers, cfg_.routingStrategy, assetDir());
    if (!router) return std::unexpected(router.error());
    router_ = std::move(*router);
    pool_ = std::make_unique<asio::thread_pool>(2);
    // Host-name look-ups block for as long as a resolver takes to answer or
    // give up: on threads of their own, never in the way of other work.
    lookupPool_ = std::make_unique<asio::thread_pool>(4);
    io_ = std::make_unique<asio::io_context>(1);
    dialed_ = std::make_unique<TaskGroup>(io_->get_executor());
    dns_ = std::make_unique<dns::DnsClient>(cfg_.dns, *lookupPool_);
    dispatcher_ = std::make_unique<Dispatcher>(cfg_, *router_, *dns_, stats_, *pool_, *lookupPool_);
    for (const auto& in : cfg_.inbounds) {
      if (in.protocol == "tun") tuns_.push_back(std::make_unique<inbound::TunInbound>(in, *dispatcher_, *io_));
      if (in.protocol == "socks") socks_.push_back(std::make_unique<inbound::SocksInbound>(in, *dispatcher_, *io_));
    }
    return {};
  }

  Result<void> start() {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(Error{"instance is closed"});
    if (started_) return {};
    for (auto& s : socks_) {
      if (auto ok = s->listen(); !ok) {
        shutdownLocked();
        return ok;
      }
    }
    for (auto& tun : tuns_) {
      if (auto ok = tun->start(); !ok) {
        shutdownLocked();
        return ok;
      }
    }
    for (auto& s : socks_) s->startAccepting();
    work_.emplace(io_->get_executor());
    thread_ = std::thread([this] { io_->run(); });
    started_ = true;
    return {};
  }

  Result<void> close() {
    std::lock_guard lock(mutex_);
    shutdownLocked();
    return {};
  }

  std::optional<std::int64_t> counter(std::string_view name) const { return stats_.value(name); }

  Result<Stream> dial(Network network, std::string host, std::uint16_t port, Deadline deadline) {
    std::future<Result<Stream>> done;
    {
      std::lock_guard lock(mutex_);
      if (!started_ || closed_) return std::unexpected(Error{"instance is not running"});
      if (network != Network::tcp) return std::unexpected(Error{"dial: only TCP streams are supported"});
      done = asio::co_spawn(*io_, dialTask(std::move(host), port, deadline), asio::use_future);
    }
    try {
      return done.get();
    } catch (const std::exception&) {
      // The instance closed under the dial and dropped it.
      return std::unexpected(Error{"dial: instance closed"});
    }
  }

  void networkChanged(bool paused) {
    std::lock_guard lock(mutex_);
    if (!started_ || closed_) return;
    auto ex = io_->get_executor();
    asio::post(ex, [this, ex, paused] { dispatcher_->networkChanged(ex, paused); });
  }

  std::uint16_t socksPort(std::size_t i) const { return i < socks_.size() ? socks_[i]->port() : 0; }

 private:
  awaitable<Result<Stream>> dialTask(std::string host, std::uint16_t port, Deadline deadline) {
    try {
      route::RouteContext ctx;
      ctx.network = Network::tcp;
      ctx.port = port;
      ctx.setDestination(host);
      auto r = co_await (dispatcher_->decide(ctx, deadline) || sleepUntil(deadline));
      if (r.index() == 1) co_return std::unexpected(Error{"dial: i/o timeout", true});
      const config::Outbound* ob = std::get<0>(r);
      if (!ob) co_return std::unexpected(Error{"no outbound"});
      Destination dest{std::move(host), port};
      auto upstream = co_await dispatcher_->connectTcp(*ob, dest, deadline);
      if (!upstream) co_return std::unexpected(upstream.error());
      if (auto* stream = std::get_if<transport::StreamPtr>(&*upstream)) {
        co_return bridge(std::move(*stream), dispatcher_->outboundCounters(ob->tag));
      }
      boost::system::error_code ec;
      int fd = std::get<tcp::socket>(*upstream).release(ec);
      if (ec) co_return std::unexpected(Error{"dial: " + ec.message()});
      co_return Stream(fd);
    } catch (const boost::system::system_error& e) {
      co_return std::unexpected(Error{"dial: " + e.code().message()});
    }
  }

  // A protocol outbound yields no descriptor of its own: the caller gets one
  // end of a socket pair and the other end is relayed through the outbound.
  Result<Stream> bridge(transport::StreamPtr stream, stats::TrafficCounters counters) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return std::unexpected(Error{"dial: " + errnoText(errno)});
    }
    tcp::socket local(*io_);
    boost::system::error_code ec;
    local.assign(tcp::v4(), sv[1], ec);
    if (ec) {
      ::close(sv[0]);
      ::close(sv[1]);
      return std::unexpected(Error{"dial: " + ec.message()});
    }
    dialed_->spawn(pumpDialed(std::move(local), std::move(stream), counters));
    return Stream(sv[0]);
  }

  awaitable<void> pumpDialed(tcp::socket local, transport::StreamPtr stream, stats::TrafficCounters counters) {
    // Named awaits (docs/ARCHITECTURE.md).
    std::vector<stats::Counter*> up{counters.uplink}, down{counters.downlink};
    std::string first;
    co_await outbound::relayStream(local, *stream, std::move(first), up, down, dispatcher_->timeouts().idle);
  }

  // Stops the loop and joins it; destroying the io_context then destroys
  // every connection's coroutine, which closes its sockets.
  void shutdownLocked() {
    closed_ = true;
    if (io_) {
      work_.reset();
      io_->stop();
      if (thread_.joinable()) thread_.join();
    }
    for (auto* pool : {pool_.get(), lookupPool_.get()}) {
      if (!pool) continue;
      pool->stop();
      pool->join();
    }
    // Listeners, sessions and the coroutines that use them end while the
    // io_context still exists.
    for (auto& tun : tuns_) tun->close();
    for (auto& s : socks_) s->close();
    socks_.clear();
    if (dialed_) dialed_->cancel();
    if (dispatcher_) dispatcher_->shutdown();
    io_.reset();
    started_ = false;
  }

  config::Config cfg_;
  std::unique_ptr<route::Router> router_;
  stats::Stats stats_;
  std::unique_ptr<asio::thread_pool> pool_;
  std::unique_ptr<asio::thread_pool> lookupPool_;
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<TaskGroup> dialed_;  // relays of streams handed out by dial()
  std::unique_ptr<dns::DnsClient> dns_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::vector<std::unique_ptr<inbound::SocksInbound>> socks_;
  std::vector<std::unique_ptr<inbound::TunInbound>> tuns_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  mutable std::mutex mutex_;
  bool started_ = false;
  bool closed_ = false;
};

Instance::Instance(std::unique_ptr<InstanceImpl> impl) : impl_(std::move(impl)) {}
Instance::~Instance() {
  if (impl_) (void)impl_->close();
}

Result<std::unique_ptr<Instance>> Instance::create(std::string_view json) {
  auto cfg = config::parse(json);
  if (!cfg) return std::unexpected(cfg.error());
  auto impl = std::make_unique<InstanceImpl>(std::move(*cfg));
  if (auto ok = impl->build(); !ok) return std::unexpected(ok.error());
  return std::unique_ptr<Instance>(new Instance(std::move(impl)));
}

Result<void> Instance::start() {
  return impl_->start();
}
Result<void> Instance::close() {
  return impl_->close();
}
std::optional<std::int64_t> Instance::counter(std::string_view name) const {
  return impl_->counter(name);
}
Result<Stream> Instance::dial(Network network, std::string host, std::uint16_t port, Deadline deadline) {
  return impl_->dial(network, std::move(host), port, deadline);
}
void Instance::networkChanged(bool paused) {
  impl_->networkChanged(paused);
}

}  // namespace korvid::engine
