// Hysteria 2: one QUIC connection to the server, authenticated once by an
// HTTP/3 request; each TCP connection is a stream of its own, and UDP rides
// in QUIC datagrams.

#include <cstring>
#include <functional>
#include <map>

#include "crypto/crypto.h"
#include "net/signal.h"
#include "outbound/protocols.h"
#include "proto/bytes.h"
#include "proto/hysteria.h"
#include "transport/quic_connection.h"

namespace korvid::engine::outbound {

using namespace net;
namespace hy = proto::hysteria;

namespace {

// The request goes out with the first write; the server's answer is read
// before the first byte is returned.
class HysteriaTcpStream final : public transport::AnsweredStream {
 public:
  using AnsweredStream::AnsweredStream;

 protected:
  // A well-formed refusal is thrown as connection_refused, so it surfaces as a failed connection.
  // Other parse results go back to the base class unchanged.
  proto::Parse parseAnswer(std::string_view head, std::size_t& used) override {
    hy::TcpResponse r;
    auto parsed = hy::parseTcpResponse(head, r, used);
    // The server could not reach the destination; its reason is in r.message.
    if (parsed == proto::Parse::ok && !r.ok) throw boost::system::system_error(asio::error::connection_refused);
    return parsed;
  }
};

class Session;

// One connection with its UDP sessions. Datagrams come in on one pump and
// go to the session their id names.
struct Link {
  std::shared_ptr<transport::QuicConnection> quic;
  bool udp = false;
  // The pointers do not own. A Session enters itself when constructed and leaves in close(), which
  // its destructor also calls, so an entry does not outlive its session.
  std::map<std::uint32_t, Session*> sessions;
};

// Holds its Link by shared pointer, so the connection object stays valid for a session even after
// the outbound has moved on to a newer connection.
class Session final : public PacketConn {
 public:
  Session(std::shared_ptr<Link> link, std::uint32_t id, const asio::any_io_executor& ex)
      : link_(std::move(link)), id_(id), arrived_(ex) {
    link_->sessions[id_] = this;
  }
  ~Session() override { close(); }

  // Hands over all fragments without waiting for anything. Each fragment is cut to the
  // connection's current maxDatagram, and all share one packet id so that the receiver can join
  // them.
  awaitable<void> send(const std::string& host, std::uint16_t port, std::string_view payload) override {
    if (closed_ || link_->quic->closed()) throw boost::system::system_error(asio::error::broken_pipe);
    if (payload.empty()) co_return;  // the server cannot carry an empty datagram
    std::string idBytes = crypto::randomBytes(2);
    // Setting the lowest bit keeps the id from ever being zero: 0x0000 becomes 0x0001, and 0x1234
    // becomes 0x1235.
    auto packetId = static_cast<std::uint16_t>(proto::bytes::u16At(idBytes, 0) | 1);
    for (auto& d : hy::fragmentUdp(id_, packetId, hy::joinHostPort(host, port), payload, link_->quic->maxDatagram())) {
      link_->quic->sendDatagram(std::move(d));
    }
  }

  // Packets already queued are handed out even after the session or connection has closed; the
  // closed test comes only once the queue is empty. It is a loop because close() and ended() wake
  // the reader without adding a packet.
  awaitable<UdpPacket> receive() override {
    while (queue_.empty()) {
      if (closed_ || link_->quic->closed()) throw boost::system::system_error(asio::error::operation_aborted);
      co_await arrived_.wait();
    }
    UdpPacket p = std::move(queue_.front());
    queue_.pop_front();
    co_return p;
  }

  // May be called again, as the destructor does after an explicit close. The flag is set before
  // the notify so that a woken reader finds the session closed and throws.
  void close() override {
    if (closed_) return;
    closed_ = true;
    link_->sessions.erase(id_);
    arrived_.notify();
  }

  // Called by the pump for each message with this session's id. Nothing is queued until the
  // defragmenter returns a whole packet, and one whose address does not parse is dropped. At 256
  // waiting packets the oldest gives way to the new one.
  void deliver(hy::UdpMessage m) {
    auto whole = defrag_.feed(std::move(m));
    if (!whole) return;
    auto from = hy::splitHostPort(whole->address);
    if (!from) return;
    // A reader that stopped reading must not make us hold everything.
    if (queue_.size() >= 256) queue_.pop_front();
    queue_.push_back(UdpPacket{std::move(from->first), from->second, std::move(whole->payload)});
    arrived_.notify();
  }

  // Leaves closed_ alone: the reader wakes, sees that the QUIC connection is closed and throws by
  // itself.
  void ended() { arrived_.notify(); }

 private:
  std::shared_ptr<Link> link_;
  std::uint32_t id_;
  hy::Defragger defrag_;
  std::deque<UdpPacket> queue_;
  Signal arrived_;
  bool closed_ = false;
};

// Runs for as long as the connection yields datagrams and skips those that do not parse. It shares
// ownership of the Link, so dropping link_ alone would not end it; the connection has to be
// closed.
awaitable<void> pumpDatagrams(std::shared_ptr<Link> link) {
  for (;;) {
    auto d = co_await link->quic->receiveDatagram();
    if (!d) break;
    auto m = hy::parseUdp(*d);
    if (!m) continue;
    // Unknown ids are sessions we already closed.
    if (auto it = link->sessions.find(m->session); it != link->sessions.end()) it->second->deliver(std::move(*m));
  }
  for (auto& [id, s] : link->sessions) s->ended();
}

class HysteriaOutbound final : public ProxyOutbound {
 public:
  HysteriaOutbound(const ProxySettings& s, boost::asio::thread_pool& pool, std::function<Clock::time_point()> now)
      : ProxyOutbound(s, pool), now_(std::move(now)) {}
  ~HysteriaOutbound() override { shutdown(); }

  // Everything holding an io object goes here, while its io_context exists.
  void shutdown() override {
    ProxyOutbound::shutdown();
    if (link_ && !link_->quic->closed()) link_->quic->close(hy::kCloseOk, "");
    link_.reset();
    connecting_.reset();
  }

  // QUIC can follow the host to its new address with streams intact; where
  // the server forbids that, the connection is made again at once so the
  // first connection after the change does not pay for the handshake.
  void networkChanged(const boost::asio::any_io_executor& ex, bool paused) override {
    ProxyOutbound::networkChanged(ex, paused);
    // A failure on the old path says nothing about the new one: the next dial may try at once.
    retryAt_ = {};
    if (!link_ || link_->quic->closed()) return;
    const auto mark = link_->quic->packetsReceived();
    if (link_->quic->migrate()) {
      asio::co_spawn(ex, confirm(link_, mark, life_), asio::detached);
      return;
    }
    link_->quic->close(hy::kCloseOk, "");
    link_.reset();
    asio::co_spawn(ex, redial(), asio::detached);
  }

  // Success means that a QUIC stream is open, not that the destination was reached. The request
  // only waits in the returned stream, and a refusal by the server shows up when the caller reads.
  awaitable<Result<transport::StreamPtr>> dialTcp(std::string host, std::uint16_t port, Deadline deadline) override {
    auto link = co_await connection(deadline);
    if (!link) co_return std::unexpected(link.error());
    auto stream = co_await (*link)->quic->openStream(deadline);
    if (!stream) co_return std::unexpected(stream.error());
    std::string request = hy::tcpRequest(hy::joinHostPort(host, port), hy::padding(64, 511));
    co_return std::make_unique<HysteriaTcpStream>(std::move(*stream), std::move(request));
  }

  awaitable<Result<std::unique_ptr<PacketConn>>> openUdp(Deadline deadline, UdpSource) override {
    auto link = co_await connection(deadline);
    if (!link) co_return std::unexpected(link.error());
    if (!(*link)->udp) co_return std::unexpected(Error{"hysteria: the server does not relay UDP"});
    auto ex = co_await asio::this_coro::executor;
    // Ids start at 1 and keep counting across reconnects, so a late datagram for a closed session
    // does not land in a newer one unless the 32-bit counter has wrapped.
    co_return std::make_unique<Session>(*link, ++lastSession_, ex);
  }

 private:
  // The live connection, made (and authenticated) on first use and again
  // after it ends. Callers that arrive while it is being made wait for it.
  awaitable<Result<std::shared_ptr<Link>>> connection(Deadline deadline) {
    if (!connecting_) {
      auto ex = co_await asio::this_coro::executor;
      connecting_ = std::make_unique<Signal>(ex);
    }
    while (busy_) {
      if (!co_await connecting_->waitUntil(deadline))
        co_return std::unexpected(Error{"hysteria: connect timed out", true});
    }
    if (link_ && !link_->quic->closed()) co_return link_;
    // A server that refuses the password or fails the handshake would
    // otherwise meet a fresh connection for every connection of the user:
    // until the pause is over, dials fail at once with the last reason.
    if (const auto now = now_(); now < retryAt_) {
      dialFailed();
      auto left = std::chrono::duration_cast<std::chrono::seconds>(retryAt_ - now).count() + 1;
      co_return std::unexpected(Error{lastFailure_ + "; next attempt in " + std::to_string(left) + " s"});
    }
    busy_ = true;
    auto made = co_await connect(deadline);
    busy_ = false;
    connecting_->notify();
    if (!made) {
      dialFailed();
      pause_ = pause_.count() == 0 ? kFirstPause : std::min(pause_ * 2, kLongestPause);
      retryAt_ = now_() + pause_;
      lastFailure_ = made.error().message;
      co_return std::unexpected(made.error());
    }
    pause_ = {};
    link_ = *made;
    co_return link_;
  }

  // The move sent a path challenge. A server that forgot the connection
  // while the machine slept (or restarted, or cannot be reached on the new
  // path) stays silent: the connection is then made anew at once instead
  // of at the idle timeout, and the streams on the old one end so their
  // applications reconnect.
  awaitable<void> confirm(std::shared_ptr<Link> link, std::uint64_t mark, std::weak_ptr<int> life) {
    const bool answered = co_await link->quic->heardSince(mark);
    if (answered || life.expired() || link_ != link) co_return;
    link->quic->close(hy::kCloseOk, "");
    link_.reset();
    co_await redial();
  }

  awaitable<void> redial() {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    (void)co_await connection(deadline);
  }

  // Returns a Link only after the server has accepted the authentication, so a half-made
  // connection never reaches link_. Failures keep the timeout flag of the step that failed.
  awaitable<Result<std::shared_ptr<Link>>> connect(Deadline deadline) {
    auto addrs = co_await resolveServer(deadline);
    if (!addrs) co_return std::unexpected(addrs.error());
    const auto& st = settings_.stream;
    transport::QuicSettings qs;
    qs.tls = st.tlsSettings;
    qs.fallbackName = settings_.address;
    // Configured hop ports replace the ordinary port; without them the list holds that one port.
    qs.ports = st.hopPorts.empty() ? std::vector<std::uint16_t>{settings_.port} : st.hopPorts;
    qs.hopMin = st.hopMin;
    qs.hopMax = st.hopMax;
    auto quic = co_await transport::quicConnect(qs, std::move(*addrs), deadline);
    if (!quic) co_return std::unexpected(Error{"hysteria: " + quic.error().message, quic.error().timeout});
    transport::HeaderList auth{{":method", "POST"},
                               {":scheme", "https"},
                               {":authority", "hysteria"},
                               {":path", "/auth"},
                               {"hysteria-auth", settings_.password},
                               {"hysteria-cc-rx", std::to_string(st.receiveRate)},
                               {"hysteria-padding", hy::padding(256, 2047)}};
    auto answer = co_await (*quic)->request(std::move(auth), 0, deadline);
    if (!answer) {
      (*quic)->close(hy::kCloseProtocol, "");
      co_return std::unexpected(Error{"hysteria: " + answer.error().message, answer.error().timeout});
    }
    // Both stay empty when the header is missing. A missing status then counts as a refusal, and a
    // missing hysteria-udp as no UDP.
    std::string status, udp;
    for (auto& [name, value] : answer->headers) {
      if (name == ":status") status = value;
      if (name == "hysteria-udp") udp = value;
    }
    if (status != std::to_string(hy::kAuthOk)) {
      (*quic)->close(hy::kCloseProtocol, "");
      co_return std::unexpected(Error{"hysteria: the server refused the password (status " + status + ")"});
    }
    auto link = std::make_shared<Link>();
    link->quic = std::move(*quic);
    link->udp = udp == "true";
    if (link->udp) {
      auto ex = co_await asio::this_coro::executor;
      // Started only when the server relays UDP, since openUdp refuses to create sessions
      // otherwise.
      asio::co_spawn(ex, pumpDatagrams(link), asio::detached);
    }
    co_return link;
  }

  static constexpr std::chrono::milliseconds kFirstPause{1000}, kLongestPause{30000};

  std::shared_ptr<Link> link_;
  std::unique_ptr<Signal> connecting_;
  bool busy_ = false;
  std::uint32_t lastSession_ = 0;
  std::function<Clock::time_point()> now_;
  std::chrono::milliseconds pause_{0};  // zero while the last attempt succeeded
  Clock::time_point retryAt_{};
  std::string lastFailure_;
  // Gone with the outbound: a check still waiting then leaves it alone.
  std::shared_ptr<int> life_ = std::make_shared<int>();
};

}  // namespace

std::unique_ptr<ProxyOutbound> makeHysteria(const ProxySettings& s, boost::asio::thread_pool& pool,
                                            std::function<Clock::time_point()> now) {
  return std::make_unique<HysteriaOutbound>(s, pool, std::move(now));
}

std::unique_ptr<ProxyOutbound> makeHysteria(const ProxySettings& s, boost::asio::thread_pool& pool) {
  return makeHysteria(s, pool, [] { return Clock::now(); });
}

}  // namespace korvid::engine::outbound
