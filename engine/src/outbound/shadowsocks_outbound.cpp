/*
 * Carries TCP and UDP through a shadowsocks server, for the 2022 edition and the older methods
 * alike. The factory turns method and password into a key once, and the outbound passes copies to
 * a stream per TCP dial and a packet session per UDP open. Streams seal on write and open on read
 * over the configured transport, while UDP goes to the server on its own connected socket. Replays
 * are caught by a salt filter that the outbound's streams share and by a packet window in each
 * 2022 UDP session.
 */
#include <sys/socket.h>

#include <cstring>

#include "net/socket_factory.h"
#include "outbound/protocols.h"
#include "proto/shadowsocks.h"

namespace korvid::engine::outbound {

using namespace net;

// Remembers salts in two generations, which bounds the memory while a salt outlives at least one
// rotation. With limit_ at 2, a and b fill current_, c pushes them into previous_, and e, causing
// the next rotation, forgets them. Returns false for a salt still remembered.
bool SaltFilter::add(const std::string& salt) {
  if (current_.contains(salt) || previous_.contains(salt)) return false;
  if (current_.size() >= limit_) {
    previous_ = std::move(current_);
    current_.clear();
  }
  current_.insert(salt);
  return true;
}

// Accepts an id once per session, using a ring of bits over the last kWindow ids. newest is one
// past the highest id accepted: with it at 6, id 8 clears bits 6 to 8 and moves it to 9, then id 7
// passes once and is refused the second time.
bool PacketReplayFilter::accept(std::uint64_t session, std::uint64_t packetId) {
  // The last id would wrap the window's end; no honest server gets there.
  if (packetId == UINT64_MAX) return false;
  Window* w = nullptr;
  for (auto& c : windows_) {
    if (c.lastUse != 0 && c.session == session) w = &c;
  }
  if (!w) {
    // An unknown session takes the slot used longest ago; unused slots have lastUse 0 and go
    // first. The evicted session's history is lost.
    w = &windows_[0];
    for (auto& c : windows_) {
      if (c.lastUse < w->lastUse) w = &c;
    }
    *w = Window{};
    w->session = session;
  }
  w->lastUse = ++uses_;
  auto bit = [w](std::uint64_t id) -> std::uint64_t& { return w->bits[(id / 64) % (kWindow / 64)]; };
  if (packetId >= w->newest) {
    // Slide forward, clearing the slots the window leaves behind.
    std::uint64_t from = w->newest;
    // A jump of kWindow or more replaces the whole ring, so clearing only the last kWindow ids is
    // enough and keeps the loop bounded.
    if (packetId - from >= kWindow) from = packetId + 1 - kWindow;
    for (std::uint64_t id = from; id <= packetId; ++id) bit(id) &= ~(std::uint64_t{1} << (id % 64));
    w->newest = packetId + 1;
  } else if (w->newest - packetId > kWindow) {
    return false;
  }
  std::uint64_t mask = std::uint64_t{1} << (packetId % 64);
  if (bit(packetId) & mask) return false;
  bit(packetId) |= mask;
  return true;
}

std::uint64_t unixNow() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

namespace {

// As much as the relay hands over at once, read straight into the input.
constexpr std::size_t kReadSize = 64 * 1024;

class SsStream final : public transport::LayeredStream {
 public:
  SsStream(transport::StreamPtr inner, const proto::SsMethod& m, const std::string& key, std::string address,
           SaltFilter& filter)
      : LayeredStream(std::move(inner)),
        m_(m),
        sealer_(m, key, crypto::randomBytes(m.keyLen)),
        opener_(m, key),
        address_(std::move(address)),
        filter_(filter) {}

  // The first write puts the destination address ahead of the data; later empty writes send
  // nothing. out_ is reused and must stay untouched until inner_ is done with it, so writes must
  // not overlap.
  awaitable<void> write(std::span<const char> data) override {
    std::string_view plain(data.data(), data.size());
    out_.clear();
    if (!requestSent_) {
      requestSent_ = true;
      if (m_.edition2022) {
        std::uint64_t now = unixNow();
        // A request without data gets 1 to 200 bytes of padding: a random byte of 199 gives 200,
        // one of 200 wraps to 1.
        std::size_t padding = plain.empty() ? 1 + crypto::randomBytes(1)[0] % 200 : 0;
        sealer_.sealRequest2022(address_, plain, now, padding, out_);
        // The opener gets this request's salt and time ahead of the write, so it has them before
        // an answer can arrive.
        opener_.expectResponse2022(sealer_.salt(), now);
      } else {
        std::string first = address_;
        first.append(plain);
        sealer_.seal(first, out_);
      }
    } else {
      if (plain.empty()) co_return;
      sealer_.seal(plain, out_);
    }
    co_await inner_->write(out_);
  }

  // Opens what in_ already holds before asking inner_ for more. Plaintext that does not fit buf
  // waits for the next call: 100 bytes into a buffer of 60 return 60, then 40 without another
  // read. The end of the inner stream returns 0.
  awaitable<std::size_t> read(std::span<char> buf) override {
    while (plain_.size() == taken_) {
      plain_.clear();
      taken_ = 0;
      auto r = opener_.open(in_, plain_);
      if (r == proto::Parse::bad) throw boost::system::system_error(asio::error::connection_reset);
      // Checked once per stream and before any plaintext is returned, so the caller sees no data
      // from an answer whose salt was already used.
      if (!saltChecked_ && !opener_.salt().empty()) {
        saltChecked_ = true;
        if (!filter_.add(opener_.salt())) throw boost::system::system_error(asio::error::connection_reset);
      }
      if (!plain_.empty()) break;
      std::size_t n = co_await transport::readAppend(*inner_, in_, kReadSize);
      if (n == 0) co_return 0;
    }
    std::size_t n = std::min(buf.size(), plain_.size() - taken_);
    std::memcpy(buf.data(), plain_.data() + taken_, n);
    taken_ += n;
    co_return n;
  }

 private:
  proto::SsMethod m_;
  proto::SsSealer sealer_;
  proto::SsOpener opener_;
  std::string address_;
  // Belongs to the outbound, which must outlive its streams.
  SaltFilter& filter_;
  bool requestSent_ = false;
  bool saltChecked_ = false;
  std::string out_, in_, plain_;
  std::size_t taken_ = 0;
};

class SsPacketConn final : public PacketConn {
 public:
  SsPacketConn(udp::socket s, const proto::SsMethod& m, const std::string& key, stats::Counter* dialErrors)
      : s_(std::move(s)), m_(m), key_(key), session_(0), dialErrors_(dialErrors) {
    crypto::randomFill(reinterpret_cast<std::uint8_t*>(&session_), sizeof session_);
  }

  // In the 2022 edition the packet id counts up from 1 and is taken before the first suspension,
  // so overlapping sends cannot share one. Older methods use a fresh random salt per datagram
  // instead.
  awaitable<void> send(const std::string& host, std::uint16_t port, std::string_view payload) override {
    std::string addr = proto::encodeSocksAddress(host, port);
    std::string packet = m_.edition2022
                             ? proto::ss2022UdpSeal(m_, key_, session_, ++packetId_, unixNow(), addr, payload)
                             : proto::ssUdpSeal(m_, key_, crypto::randomBytes(m_.keyLen), addr, payload);
    co_await s_.async_send(asio::buffer(packet), asio::use_awaitable);
  }

  awaitable<UdpPacket> receive() override {
    std::vector<char> buf(65536);
    std::string plain;
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await s_.async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // The socket is connected to the server alone: a refusal on it is
        // the kernel's word that nothing listens there any more.
        if (ec == asio::error::connection_refused && !refused_) {
          refused_ = true;
          stats::bump(dialErrors_, 1);
        }
        throw boost::system::system_error(ec);
      }
      std::string_view datagram(buf.data(), n);
      if (m_.edition2022) {
        proto::Ss2022UdpReply r;
        if (proto::ss2022UdpOpen(m_, key_, datagram, plain, r) != proto::Parse::ok) continue;
        if (r.clientSession != session_) continue;
        // Replies from too far in the past or the future, or seen before,
        // are replays.
        std::uint64_t now = unixNow();
        // With now at 1000, times 970 to 1030 pass. The replay window is asked last, so a packet
        // refused here leaves no mark in it.
        if (r.time + 30 < now || r.time > now + 30) continue;
        if (!replay_.accept(r.serverSession, r.packetId)) continue;
        co_return UdpPacket{r.from.host, r.from.port, std::string(r.payload)};
      }
      proto::SocksAddress from;
      std::string_view payload;
      // Datagrams that fail to open are someone else's: dropped.
      if (proto::ssUdpOpen(m_, key_, datagram, plain, from, payload) != proto::Parse::ok) continue;
      co_return UdpPacket{from.host, from.port, std::string(payload)};
    }
  }

  // Closing cancels a pending async_receive, whose error makes receive throw.
  void close() override {
    boost::system::error_code ec;
    s_.close(ec);
  }

  // Connected to the server, the socket keeps the source address of its
  // connect.
  bool stranded(const HostHas& has) const override { return leftFromGone(s_, has); }

 private:
  udp::socket s_;
  proto::SsMethod m_;
  std::string key_;
  std::uint64_t session_;
  std::uint64_t packetId_ = 0;
  PacketReplayFilter replay_;
  stats::Counter* dialErrors_;
  bool refused_ = false;
};

class ShadowsocksOutbound final : public ProxyOutbound {
 public:
  ShadowsocksOutbound(const ProxySettings& s, boost::asio::thread_pool& pool, proto::SsMethod m, std::string key)
      : ProxyOutbound(s, pool), m_(m), key_(std::move(key)) {}

  awaitable<Result<transport::StreamPtr>> dialTcp(std::string host, std::uint16_t port, Deadline deadline) override {
    auto inner = co_await connectServer(deadline);
    if (!inner) co_return std::unexpected(inner.error());
    co_return std::make_unique<SsStream>(std::move(*inner), m_, key_, proto::encodeSocksAddress(host, port), filter_);
  }

  // UDP bypasses the configured transport and uses only the first resolved address. Connecting
  // sends nothing: it fixes the peer, so the kernel drops datagrams from elsewhere and reports
  // refusals on this socket.
  awaitable<Result<std::unique_ptr<PacketConn>>> openUdp(Deadline deadline, UdpSource) override {
    auto addrs = co_await resolveServer(deadline);
    if (!addrs) co_return std::unexpected(addrs.error());
    const IpAddress& server = addrs->front();
    auto sock = net::openUdp(co_await asio::this_coro::executor, server.family);
    if (!sock) co_return std::unexpected(sock.error());
    boost::system::error_code ec;
    sock->connect(udp::endpoint(toAsio(server), settings_.port), ec);
    if (ec) {
      dialFailed();
      co_return std::unexpected(Error{"shadowsocks: udp: " + ec.message()});
    }
    co_return std::make_unique<SsPacketConn>(std::move(*sock), m_, key_, dialErrors());
  }

  // A killed server's closed port says so on TCP at once; on UDP only by an
  // ICMP error the far kernel may rate-limit away. Nothing is written on
  // the stream, so the server sees a connection that closed unused.
  awaitable<Result<void>> reachable(Deadline deadline) override {
    auto inner = co_await connectServer(deadline);
    if (!inner) co_return std::unexpected(inner.error());
    (*inner)->close();
    co_return Result<void>{};
  }

 private:
  proto::SsMethod m_;
  std::string key_;
  SaltFilter filter_;
};

}  // namespace

// Returns null when the method is unknown or the password yields no key for it. The outbound keeps
// a reference to s, which must outlive it.
std::unique_ptr<ProxyOutbound> makeShadowsocks(const ProxySettings& s, boost::asio::thread_pool& pool) {
  auto m = proto::ssMethod(s.method);
  if (!m) return nullptr;
  auto key = proto::ssMasterKey(*m, s.password);
  if (!key) return nullptr;
  return std::make_unique<ShadowsocksOutbound>(s, pool, *m, std::move(*key));
}

}  // namespace korvid::engine::outbound
