#include "outbound/udp_streams.h"

#include <deque>
#include <map>

#include "proto/vless.h"

namespace korvid::engine::outbound {

using namespace net;

namespace {

constexpr std::size_t kMaxQueued = 256;
// Replies waiting for the client, in bytes: 256 full-size datagrams would
// be 16 MiB for one session.
constexpr std::size_t kMaxQueuedBytes = 1 << 20;
constexpr auto kFlowOpenTimeout = std::chrono::seconds(10);

// Registered before its stream is open, so that the datagrams sent while it
// opens wait for that one stream instead of each opening their own.
struct Flow {
  Flow(std::string h, std::uint16_t p, const asio::any_io_executor& ex)
      : host(std::move(h)), port(p), opened(ex, Deadline::max()) {}
  std::string host;
  std::uint16_t port = 0;
  transport::StreamPtr stream;  // null while opening
  bool failed = false;
  asio::steady_timer opened;  // woken when the open ends, either way
};

// Shared with the per-flow readers, which keep it alive until they notice
// the session closed.
struct State {
  explicit State(const asio::any_io_executor& ex) : signal(ex, Deadline::max()) {}
  std::deque<UdpPacket> queue;
  std::size_t queuedBytes = 0;
  asio::steady_timer signal;
  bool closed = false;
  // The last open failed with no flow left to answer: opening a flow is the
  // dial to the server, so nothing will come and a reader should not wait.
  bool unreachable = false;
  std::map<std::string, std::shared_ptr<Flow>> flows;
};

awaitable<void> readFlow(std::shared_ptr<State> state, std::shared_ptr<Flow> flow, std::string key,
                         bool lengthPrefixed) {
  std::vector<char> buf(65536);
  std::string in;
  try {
    for (;;) {
      std::size_t n = co_await flow->stream->read(buf);
      if (n == 0 || state->closed) break;
      auto push = [&](std::string_view payload) {
        // The client is not keeping up: drop.
        if (state->queue.size() >= kMaxQueued || state->queuedBytes + payload.size() > kMaxQueuedBytes) return;
        state->queuedBytes += payload.size();
        state->queue.push_back(UdpPacket{flow->host, flow->port, std::string(payload)});
        state->signal.cancel();
      };
      if (!lengthPrefixed) {
        push(std::string_view(buf.data(), n));
        continue;
      }
      in.append(buf.data(), n);
      for (;;) {
        std::string_view payload;
        std::size_t used = 0;
        if (proto::parseLengthPrefixed(in, payload, used) != proto::Parse::ok) break;
        push(payload);
        in.erase(0, used);
      }
    }
  } catch (const boost::system::system_error&) {
  }
  if (auto it = state->flows.find(key); it != state->flows.end() && it->second == flow) state->flows.erase(it);
}

class StreamPacketConn final : public PacketConn {
 public:
  StreamPacketConn(const asio::any_io_executor& ex, FlowOpener open, bool lengthPrefixed)
      : state_(std::make_shared<State>(ex)), open_(std::move(open)), lengthPrefixed_(lengthPrefixed) {}
  ~StreamPacketConn() override { close(); }

  awaitable<void> send(const std::string& host, std::uint16_t port, std::string_view payload) override {
    // Our own reference: the session may be closed and dropped while we wait.
    auto state = state_;
    if (state->closed) throw boost::system::system_error(asio::error::operation_aborted);
    std::string key = host + "|" + std::to_string(port);
    if (auto it = state->flows.find(key); it != state->flows.end()) {
      auto flow = it->second;
      if (flow->stream) {
        co_await write(*flow, payload);
        co_return;
      }
      // Copied first: the payload's buffer may be reused while we wait.
      std::string data(payload);
      while (!flow->stream && !flow->failed && !state->closed) {
        boost::system::error_code ec;
        co_await flow->opened.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      // A failed open loses the datagrams that waited for it, as UDP may.
      if (flow->failed || state->closed) co_return;
      co_await write(*flow, data);
      co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    auto flow = std::make_shared<Flow>(host, port, ex);
    state->flows[key] = flow;
    std::string data(payload);
    auto stream = co_await open_(host, port, Clock::now() + kFlowOpenTimeout);
    if (!stream || state->closed) {
      flow->failed = true;
      flow->opened.cancel();
      if (auto it = state->flows.find(key); it != state->flows.end() && it->second == flow) state->flows.erase(it);
      if (!stream && state->flows.empty()) {
        state->unreachable = true;
        state->signal.cancel();
      }
      co_return;  // the datagram is lost, as UDP may lose it
    }
    state->unreachable = false;
    flow->stream = std::move(*stream);
    // Ours goes first: the waiters resume only after this write has its turn.
    flow->opened.cancel();
    asio::co_spawn(ex, readFlow(state, flow, key, lengthPrefixed_), asio::detached);
    co_await write(*flow, data);
  }

  awaitable<UdpPacket> receive() override {
    for (;;) {
      if (!state_->queue.empty()) {
        UdpPacket p = std::move(state_->queue.front());
        state_->queue.pop_front();
        state_->queuedBytes -= p.payload.size();
        co_return p;
      }
      if (state_->closed) throw boost::system::system_error(asio::error::operation_aborted);
      if (state_->unreachable) throw boost::system::system_error(asio::error::not_connected);
      state_->signal.expires_at(Deadline::max());
      boost::system::error_code ec;
      co_await state_->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // The flows went out over the same uplink: one left from a vanished
  // address says they all did, and the session goes as a whole.
  bool stranded(const HostHas& has) const override {
    for (const auto& [key, flow] : state_->flows) {
      if (flow->stream && leftFromGone(flow->stream->socket(), has)) return true;
    }
    return false;
  }

  void close() override {
    if (state_->closed) return;
    state_->closed = true;
    for (auto& [key, flow] : state_->flows) {
      if (flow->stream) flow->stream->close();
      flow->opened.cancel();
    }
    state_->flows.clear();
    state_->signal.cancel();
  }

 private:
  awaitable<void> write(Flow& flow, std::string_view payload) {
    try {
      if (lengthPrefixed_) {
        std::string framed = proto::lengthPrefixed(payload);
        co_await flow.stream->write(framed);
      } else {
        co_await flow.stream->write(std::span<const char>(payload.data(), payload.size()));
      }
    } catch (const boost::system::system_error&) {
      // A broken flow is dropped by its reader; the datagram is lost.
    }
  }

  std::shared_ptr<State> state_;
  FlowOpener open_;
  bool lengthPrefixed_;
};

}  // namespace

std::unique_ptr<PacketConn> makeStreamPacketConn(const asio::any_io_executor& ex, FlowOpener open,
                                                 bool lengthPrefixed) {
  return std::make_unique<StreamPacketConn>(ex, std::move(open), lengthPrefixed);
}

}  // namespace korvid::engine::outbound
