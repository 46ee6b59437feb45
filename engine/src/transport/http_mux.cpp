#include "transport/http_mux.h"

#include <cstring>

#include "crypto/crypto.h"
#include "proto/gun.h"
#include "transport/h2_pool.h"

namespace korvid::engine::transport {

using namespace net;
namespace gun = proto::gun;

const char* const kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/143.0.0.0 Safari/537.36";

namespace {

using SysError = boost::system::system_error;

// Tunnel bytes as gRPC messages on one request stream.
class GunStream final : public Stream {
 public:
  GunStream(std::unique_ptr<H2Stream> h2, std::shared_ptr<PooledH2> pooled)
      : h2_(std::move(h2)), lease_(lease(std::move(pooled))) {}

  awaitable<std::size_t> read(std::span<char> buf) override {
    if (!answered_) {
      H2Head head = co_await h2_->response();
      // Anything but 200 is a proxy or a server that is no gRPC endpoint.
      if (head.status != 200) throw SysError(asio::error::connection_refused);
      answered_ = true;
    }
    std::array<char, 16384> chunk;
    for (;;) {
      if (!payload_.empty()) co_return takeFront(payload_, buf);
      if (ended_) co_return 0;
      std::size_t n = co_await h2_->read(chunk);
      if (n == 0) {
        ended_ = true;
        // A call ends well only with grpc-status 0, in the trailers or in a
        // head that is all there is.
        std::string status = statusOf(h2_->trailers());
        if (status.empty()) status = h2_->head().get("grpc-status");
        if (status != "0" || !in_.empty()) throw SysError(asio::error::connection_reset);
        continue;
      }
      in_.append(chunk.data(), n);
      if (reader_.feed(in_, payload_) == proto::Parse::bad) {
        h2_->close();
        throw SysError(asio::error::invalid_argument);
      }
    }
  }

  awaitable<void> write(std::span<const char> data) override {
    // Messages stay well below what servers take by default.
    constexpr std::size_t kPiece = 1u << 20;
    while (!data.empty()) {
      std::size_t n = std::min(data.size(), kPiece);
      framed_.clear();
      gun::appendHunk(framed_, std::string_view(data.data(), n));
      co_await h2_->write(framed_);
      data = data.subspan(n);
    }
  }

  awaitable<void> shutdownWrite() override { return h2_->shutdownWrite(); }
  tcp::socket& socket() override { return h2_->socket(); }
  void close() override { h2_->close(); }

 private:
  static std::string statusOf(const HeaderList& headers) {
    for (const auto& [n, v] : headers) {
      if (n == "grpc-status") return v;
    }
    return {};
  }

  std::unique_ptr<H2Stream> h2_;
  std::shared_ptr<void> lease_;
  gun::Reader reader_;
  std::string in_, payload_, framed_;
  bool answered_ = false, ended_ = false;
};

class GrpcMux final : public StreamMux {
 public:
  GrpcMux(const StreamSettings& ss, std::string serverHost, Dial dial)
      : pool_(oneConnection(), std::move(dial), pings(ss), "grpc") {
    std::string authority = ss.authority;
    if (authority.empty() && ss.tls) authority = ss.tlsSettings.serverName;
    if (authority.empty()) authority = serverHost;
    headers_ = {{":method", "POST"},
                {":scheme", ss.tls ? "https" : "http"},
                {":path", gun::servicePath(ss.serviceName, ss.multiMode)},
                {":authority", authority},
                {"content-type", "application/grpc"},
                {"user-agent", ss.userAgent.empty() ? kBrowserUserAgent : ss.userAgent},
                {"te", "trailers"}};
  }

  awaitable<Result<StreamPtr>> open(Deadline deadline) override {
    auto pooled = co_await pool_.acquire(deadline);
    if (!pooled) co_return std::unexpected(pooled.error());
    auto h2 = (*pooled)->conn->open(headers_, true);
    if (!h2) co_return std::unexpected(Error{"grpc: " + h2.error().message});
    (*pooled)->take(1);
    co_return std::make_unique<GunStream>(std::move(*h2), *pooled);
  }

  void drop() override { pool_.drop(); }
  void shutdown() override { pool_.shutdown(); }

 private:
  static XmuxSettings oneConnection() {
    XmuxSettings x;
    x.maxConnections = {1, 1};
    return x;
  }
  static H2Options pings(const StreamSettings& ss) {
    H2Options o;
    o.pingInterval = ss.pingInterval;
    o.pingTimeout = ss.pingTimeout;
    return o;
  }

  H2Pool pool_;
  HeaderList headers_;
};

}  // namespace

std::shared_ptr<void> lease(std::shared_ptr<PooledH2> p) {
  ++p->running;
  PooledH2* raw = p.get();
  return std::shared_ptr<void>(raw, [held = std::move(p)](void*) mutable {
    --held->running;
    held.reset();
  });
}

std::uint64_t pick(Range r) {
  if (r.hi <= r.lo) return r.lo;
  std::string b = crypto::randomBytes(8);
  std::uint64_t v = 0;
  std::memcpy(&v, b.data(), 8);
  return r.lo + v % (r.hi - r.lo + 1);
}

std::string xPadding(Range r) {
  return std::string(pick(r), 'X');
}

bool PooledH2::retired() const {
  if (!conn || !conn->usable()) return true;
  if (maxReuse && tunnels >= maxReuse) return true;
  if (maxRequests && requests >= maxRequests) return true;
  return Clock::now() >= retireAt;
}

bool PooledH2::take(std::uint64_t n) {
  requests += n;
  return !maxRequests || requests <= maxRequests;
}

awaitable<Result<std::shared_ptr<PooledH2>>> H2Pool::acquire(Deadline deadline) {
  if (!made_) {
    auto ex = co_await asio::this_coro::executor;
    made_ = std::make_unique<Signal>(ex);
  }
  for (;;) {
    std::erase_if(pool_, [](const auto& p) { return p->retired(); });
    std::shared_ptr<PooledH2> found;
    std::uint64_t connections = pick(limits_.maxConnections);
    if (connections > 0 && pool_.size() >= connections) {
      found = pool_[pick(Range{0, pool_.size() - 1})];
    } else if (connections == 0) {
      for (auto& p : pool_) {
        if (!p->maxConcurrency || p->running < p->maxConcurrency) {
          found = p;
          break;
        }
      }
    }
    if (found) {
      ++found->tunnels;
      co_return found;
    }
    if (!busy_) break;
    // Another tunnel is making a connection; it may have room for us too.
    if (!co_await made_->waitUntil(deadline)) co_return std::unexpected(Error{name_ + ": connect timed out", true});
  }
  busy_ = true;
  auto made = co_await make(deadline);
  busy_ = false;
  made_->notify();
  if (!made) co_return std::unexpected(made.error());
  ++(*made)->tunnels;
  co_return made;
}

awaitable<Result<std::shared_ptr<PooledH2>>> H2Pool::make(Deadline deadline) {
  auto io = co_await dial_(deadline);
  if (!io) co_return std::unexpected(io.error());
  auto p = std::make_shared<PooledH2>();
  p->conn = h2Connect(std::move(*io), options_);
  if (!p->conn) co_return std::unexpected(Error{name_ + ": cannot start HTTP/2"});
  p->maxConcurrency = pick(limits_.maxConcurrency);
  p->maxReuse = pick(limits_.maxReuse);
  p->maxRequests = pick(limits_.maxRequests);
  if (auto secs = pick(limits_.reusableSecs)) p->retireAt = Clock::now() + std::chrono::seconds(secs);
  pool_.push_back(p);
  co_return p;
}

void H2Pool::drop() {
  for (auto& p : pool_) p->conn->close();
  pool_.clear();
}

void H2Pool::shutdown() {
  drop();
  made_.reset();
}

bool isMuxNetwork(const std::string& network) {
  return network == "grpc" || network == "xhttp";
}

StreamSettings muxBaseSettings(const StreamSettings& ss) {
  StreamSettings base;
  base.tls = ss.tls;
  base.tlsSettings = ss.tlsSettings;
  base.reality = ss.reality;
  base.realitySettings = ss.realitySettings;
  if (ss.tls) {
    auto& alpn = base.tlsSettings.alpn;
    if (ss.network == "grpc") {
      alpn = {"h2"};
    } else if (alpn.empty()) {
      alpn = {"h2", "http/1.1"};
    }
  }
  return base;
}

std::unique_ptr<StreamMux> makeStreamMux(const StreamSettings& ss, std::string serverHost, std::uint16_t port,
                                         StreamMux::Dial dial) {
  if (ss.network == "grpc") return std::make_unique<GrpcMux>(ss, std::move(serverHost), std::move(dial));
  if (ss.network == "xhttp") return makeXhttpMux(ss, std::move(serverHost), port, std::move(dial));
  return nullptr;
}

}  // namespace korvid::engine::transport
