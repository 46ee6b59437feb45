#include "outbound/udp_streams.h"

#include <deque>
#include <map>

#include "proto/vless.h"

namespace korvid::engine::outbound {

using namespace net;

namespace {

constexpr std::size_t kMaxQueued = 256;
constexpr auto kFlowOpenTimeout = std::chrono::seconds(10);

struct Flow {
  std::string host;
  std::uint16_t port = 0;
  transport::StreamPtr stream;
};

// Shared with the per-flow readers, which keep it alive until they notice
// the session closed.
struct State {
  explicit State(const asio::any_io_executor& ex) : signal(ex, Deadline::max()) {}
  std::deque<UdpPacket> queue;
  asio::steady_timer signal;
  bool closed = false;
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
        if (state->queue.size() >= kMaxQueued) return;  // the client is not keeping up: drop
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
    if (state_->closed) throw boost::system::system_error(asio::error::operation_aborted);
    std::string key = host + "|" + std::to_string(port);
    std::shared_ptr<Flow> flow;
    if (auto it = state_->flows.find(key); it != state_->flows.end()) {
      flow = it->second;
    } else {
      // Copied first: the payload's buffer may be reused while we connect.
      std::string data(payload);
      auto stream = co_await open_(host, port, Clock::now() + kFlowOpenTimeout);
      if (!stream || state_->closed) co_return;  // the datagram is lost, as UDP may lose it
      flow = std::make_shared<Flow>(Flow{host, port, std::move(*stream)});
      state_->flows[key] = flow;
      co_await write(*flow, data);
      asio::co_spawn(co_await asio::this_coro::executor, readFlow(state_, flow, key, lengthPrefixed_),
                     asio::detached);
      co_return;
    }
    co_await write(*flow, payload);
  }

  awaitable<UdpPacket> receive() override {
    for (;;) {
      if (!state_->queue.empty()) {
        UdpPacket p = std::move(state_->queue.front());
        state_->queue.pop_front();
        co_return p;
      }
      if (state_->closed) throw boost::system::system_error(asio::error::operation_aborted);
      state_->signal.expires_at(Deadline::max());
      boost::system::error_code ec;
      co_await state_->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  void close() override {
    if (state_->closed) return;
    state_->closed = true;
    for (auto& [key, flow] : state_->flows) {
      boost::system::error_code ec;
      flow->stream->socket().close(ec);
    }
    state_->flows.clear();
    state_->signal.cancel();
  }

 private:
  awaitable<void> write(Flow& flow, std::string_view payload) {
    try {
      if (lengthPrefixed_) co_await flow.stream->write(proto::lengthPrefixed(payload));
      else co_await flow.stream->write(std::span<const char>(payload.data(), payload.size()));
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
