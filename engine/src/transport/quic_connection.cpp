#include "transport/quic_connection.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>

#include "crypto/crypto.h"
#include "net/asio_net.h"
#include "net/signal.h"
#include "net/socket_factory.h"
#include "transport/tls_stream.h"

namespace korvid::engine::transport {

using namespace net;

namespace {

constexpr std::size_t kMaxPacket = 1500;
// The largest UDP payload we take (announced to the server), and how many
// packets one read call takes at most.
constexpr std::size_t kMaxUdpPayload = 2048;
constexpr std::size_t kReadBatch = 32;
// With UDP_GRO the kernel hands over a run of packets from the server as one
// datagram of up to 64 KiB (every packet but the last of one size, given in
// a control message): one pass through the stack and one copy for the run.
// Fewer of those slots make a batch of the same reach.
constexpr std::size_t kGroSlot = 65535;
constexpr std::size_t kGroBatch = 8;
// Bytes a stream may have written but not yet acknowledged before a writer
// waits: enough to keep a fast path busy, bounded for a slow one.
constexpr std::uint64_t kMaxUnacked = 4u << 20;
constexpr std::size_t kMaxQueuedDatagrams = 512;
// A DATAGRAM frame's share of a 1-RTT packet: header byte, the longest
// connection id, packet number, AEAD tag, frame type and length.
constexpr std::size_t kDatagramOverhead = 1 + 20 + 4 + 16 + 1 + 2;

ngtcp2_tstamp nowNs() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

Clock::time_point fromNs(ngtcp2_tstamp t) {
  if (t == UINT64_MAX) return Clock::time_point::max();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(t)));
}

std::uint64_t randomU64() {
  std::string r = crypto::randomBytes(8);
  std::uint64_t v = 0;
  std::memcpy(&v, r.data(), 8);
  return v;
}

// One raw stream's state. The connection owns it until QUIC closes the
// stream, since unacknowledged bytes must stay where ngtcp2 last saw them.
struct RawStream {
  explicit RawStream(const asio::any_io_executor& ex) : changed(ex) {}
  std::int64_t id = -1;
  // Sending: chunks from `base` (absolute offset of the first chunk's first
  // byte); `sent` is what ngtcp2 has taken, `end` what was written.
  std::deque<std::string> out;
  std::uint64_t base = 0, sent = 0, end = 0;
  bool finQueued = false, finSent = false, blocked = false, queued = false;
  bool writeStopped = false;  // the peer asked us to stop sending
  // Receiving.
  std::string in;
  std::size_t inAt = 0;
  bool finReceived = false, reset = false, closedByQuic = false;
  bool abandoned = false;
  Signal changed;
};

// What one HTTP/3 response may carry in headers, as RFC 9114 counts them
// (name, value and 32 a field): the auth answer needs a few hundred bytes.
constexpr std::uint64_t kH3HeaderMax = 64 * 1024;
constexpr std::size_t kH3HeaderCountMax = 256;

struct H3Request {
  H3Response response;
  std::size_t maxBody = 0;
  std::size_t headerBytes = 0;
  bool headersDone = false, ended = false, failed = false, tooLarge = false;
  bool done() const { return maxBody == 0 ? headersDone : ended; }
};

class Connection;

class QuicStream final : public Stream {
 public:
  QuicStream(std::shared_ptr<Connection> c, std::shared_ptr<RawStream> s);
  ~QuicStream() override;
  awaitable<std::size_t> read(std::span<char> buf) override;
  awaitable<void> write(std::span<const char> data) override;
  awaitable<void> shutdownWrite() override;
  // No TCP underneath: a socket that was never opened, so a caller that
  // closes it for cancellation does no harm.
  tcp::socket& socket() override { return none_; }

 private:
  std::shared_ptr<Connection> c_;
  std::shared_ptr<RawStream> s_;
  tcp::socket none_;
};

class Connection final : public QuicConnection, public std::enable_shared_from_this<Connection> {
 public:
  Connection(const asio::any_io_executor& ex, QuicSettings s)
      : ex_(ex), settings_(std::move(s)), timer_(ex), hopTimer_(ex), changed_(ex), datagramsIn_(ex), heard_(ex) {}

  ~Connection() override {
    if (h3_) nghttp3_conn_del(h3_);
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
  }

  Result<void> setUp(const IpAddress& ip);
  awaitable<Result<void>> handshake(Deadline deadline);

  awaitable<Result<H3Response>> request(HeaderList headers, std::size_t maxBody, Deadline deadline) override;
  awaitable<Result<StreamPtr>> openStream(Deadline deadline) override;
  std::size_t maxDatagram() override;
  void sendDatagram(std::string payload) override;
  awaitable<std::optional<std::string>> receiveDatagram() override;
  void close(std::uint64_t code, std::string_view reason) override;
  bool closed() const override { return closed_; }
  bool migrate() override;
  std::uint64_t packetsReceived() const override { return received_; }
  awaitable<bool> heardSince(std::uint64_t mark) override;
  std::string closeReason() const override { return reason_; }

  // For the streams.
  void scheduleFlush();
  void consumed(std::int64_t id, std::size_t n);
  void queueStream(RawStream& s);
  void abandon(RawStream& s);
  const std::string& failure() const { return reason_; }

 private:
  // ngtcp2's and nghttp3's callbacks.
  static int onHandshakeCompleted(ngtcp2_conn*, void* ud);
  static int onRecvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t offset,
                              const std::uint8_t* data, std::size_t len, void* ud, void* sud);
  static int onAcked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud, void* sud);
  static int onStreamClose(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud, void* sud);
  static int onStreamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t size, std::uint64_t code, void* ud, void* sud);
  static int onStopSending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* ud, void* sud);
  static int onExtendStreams(ngtcp2_conn*, std::uint64_t, void* ud);
  static int onExtendStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void* sud);
  static int onDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud);
  static void onRand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*);
  static int onNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud);
  static int onPathValidation(ngtcp2_conn*, std::uint32_t flags, const ngtcp2_path*, ngtcp2_path_validation_result res,
                              void* ud);
  static int onVerify(gnutls_session_t session);
  static int onH3Header(nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                        std::uint8_t, void* ud, void*);
  static int onH3EndHeaders(nghttp3_conn*, std::int64_t id, int, void* ud, void*);
  static int onH3Data(nghttp3_conn*, std::int64_t id, const std::uint8_t*, std::size_t len, void* ud, void*);
  static int onH3Consume(nghttp3_conn*, std::int64_t id, std::size_t n, void* ud, void*);
  static int onH3StreamClose(nghttp3_conn*, std::int64_t id, std::uint64_t, void* ud, void*);
  static int onH3EndStream(nghttp3_conn*, std::int64_t id, void* ud, void*);

  Result<void> setUpH3();
  awaitable<void> readLoop(std::shared_ptr<udp::socket> sock);
  awaitable<void> timerLoop();
  awaitable<void> hopLoop();
  Result<std::shared_ptr<udp::socket>> openSocket(std::uint16_t port);
  void flush();
  bool sendPacket(const std::uint8_t* data, std::size_t n);
  void armTimer();
  void fail(std::string why);
  void finish();
  std::string peerCloseReason();
  RawStream* raw(std::int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  std::uint16_t pickPort() {
    if (settings_.ports.size() <= 1) return settings_.ports.empty() ? 443 : settings_.ports[0];
    return settings_.ports[randomU64() % settings_.ports.size()];
  }

  asio::any_io_executor ex_;
  QuicSettings settings_;
  IpAddress ip_;
  std::string name_;
  ngtcp2_conn* conn_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  sockaddr_storage local_{}, remote_{};
  ngtcp2_path path_{};
  std::shared_ptr<udp::socket> sock_, previous_;
  asio::steady_timer timer_, hopTimer_;
  Signal changed_;      // handshake, stream credit, the end
  Signal datagramsIn_;  // a datagram arrived
  Signal heard_;        // a packet arrived while someone listens for one
  std::uint64_t received_ = 0;
  int listening_ = 0;
  Clock::duration answerWait_ = std::chrono::seconds(1);
  bool handshakeDone_ = false, closed_ = false, flushPosted_ = false, writeBlocked_ = false;
  std::string reason_, verifyError_;
  std::map<std::int64_t, std::shared_ptr<RawStream>> streams_;
  std::deque<std::int64_t> ready_;
  std::map<std::int64_t, H3Request> requests_;
  std::deque<std::string> datagramsOut_, datagramsReceived_;
  std::string pending_;  // a packet the socket could not take yet
};

// ---- set-up -----------------------------------------------------------------

Result<std::shared_ptr<udp::socket>> Connection::openSocket(std::uint16_t port) {
  auto s = net::openUdp(ex_, ip_.family);
  if (!s) return std::unexpected(s.error());
  auto sock = std::make_shared<udp::socket>(std::move(*s));
  boost::system::error_code ec;
  sock->connect(udp::endpoint(toAsio(ip_), port), ec);
  if (ec) return std::unexpected(Error{"quic: " + ec.message()});
  sock->non_blocking(true, ec);
  return sock;
}

Result<void> Connection::setUp(const IpAddress& ip) {
  ip_ = ip;
  name_ = settings_.tls.serverName.empty() ? settings_.fallbackName : settings_.tls.serverName;
  if (name_.empty() && settings_.tls.pins.empty()) return std::unexpected(Error{"quic: no server name to check"});
  auto sock = openSocket(pickPort());
  if (!sock) return std::unexpected(sock.error());
  sock_ = *sock;

  socklen_t len = sizeof local_;
  ::getsockname(sock_->native_handle(), reinterpret_cast<sockaddr*>(&local_), &len);
  path_.local = {reinterpret_cast<ngtcp2_sockaddr*>(&local_), len};
  auto ep = sock_->remote_endpoint();
  std::memcpy(&remote_, ep.data(), ep.size());
  path_.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&remote_), static_cast<ngtcp2_socklen>(ep.size())};

  if (gnutls_certificate_allocate_credentials(&cred_) != 0 ||
      gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
      ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0 ||
      gnutls_priority_set_direct(tls_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr) != 0 ||
      gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred_) != 0) {
    return std::unexpected(Error{"quic: cannot set up TLS"});
  }
  ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<Connection*>(r->user_data)->conn_; };
  ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &ref_);
  std::vector<gnutls_datum_t> alpn;
  for (auto& p : settings_.tls.alpn) {
    alpn.push_back({reinterpret_cast<unsigned char*>(p.data()), static_cast<unsigned>(p.size())});
  }
  if (!alpn.empty()) {
    gnutls_alpn_set_protocols(tls_, alpn.data(), static_cast<unsigned>(alpn.size()), GNUTLS_ALPN_MANDATORY);
  }
  // Names only: RFC 6066 has no place for an address.
  if (!name_.empty() && !parseIpLiteral(name_))
    gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, name_.data(), name_.size());
  gnutls_session_set_verify_function(tls_, &Connection::onVerify);

  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.path_validation = onPathValidation;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = &Connection::onHandshakeCompleted;
  cb.recv_stream_data = &Connection::onRecvStreamData;
  cb.acked_stream_data_offset = &Connection::onAcked;
  cb.stream_close = &Connection::onStreamClose;
  cb.stream_reset = &Connection::onStreamReset;
  cb.stream_stop_sending = &Connection::onStopSending;
  cb.extend_max_local_streams_bidi = &Connection::onExtendStreams;
  cb.extend_max_stream_data = &Connection::onExtendStreamData;
  cb.recv_datagram = &Connection::onDatagram;
  cb.rand = &Connection::onRand;
  cb.get_new_connection_id = &Connection::onNewConnectionId;

  ngtcp2_cid dcid, scid;
  dcid.datalen = 16;
  scid.datalen = 16;
  onRand(dcid.data, dcid.datalen, nullptr);
  onRand(scid.data, scid.datalen, nullptr);

  ngtcp2_settings st;
  ngtcp2_settings_default(&st);
  st.initial_ts = nowNs();
  st.cc_algo = NGTCP2_CC_ALGO_BBR;
  st.max_stream_window = settings_.streamWindow;
  st.max_window = settings_.connectionWindow;
  st.handshake_timeout = 10 * NGTCP2_SECONDS;
  // An acknowledgement every 8 packets rather than 2: a download otherwise
  // sends a packet of its own for every second one it takes. The delay
  // timer still bounds how late one goes out.
  st.ack_thresh = 8;

  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = settings_.streamWindow;
  p.initial_max_stream_data_bidi_remote = settings_.streamWindow;
  p.initial_max_stream_data_uni = 1u << 20;
  p.initial_max_data = settings_.connectionWindow;
  p.initial_max_streams_bidi = 0;
  p.initial_max_streams_uni = 3;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(settings_.idleTimeout.count()) * NGTCP2_SECONDS;
  p.max_datagram_frame_size = settings_.maxDatagramFrame;
  p.max_udp_payload_size = kMaxUdpPayload;

  if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb, &st, &p, nullptr, this) != 0) {
    return std::unexpected(Error{"quic: cannot create the connection"});
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(settings_.keepAlive.count()) * NGTCP2_SECONDS);
  return {};
}

awaitable<Result<void>> Connection::handshake(Deadline deadline) {
  auto self = shared_from_this();
  asio::co_spawn(ex_, readLoop(sock_), asio::detached);
  asio::co_spawn(ex_, timerLoop(), asio::detached);
  flush();
  while (!handshakeDone_ && !closed_) {
    bool woke = co_await changed_.waitUntil(deadline);
    if (!woke) {
      close(0, "handshake timed out");
      co_return std::unexpected(Error{"quic: handshake timed out", true});
    }
  }
  if (closed_) co_return std::unexpected(Error{"quic: " + reason_});
  if (settings_.ports.size() > 1) asio::co_spawn(ex_, hopLoop(), asio::detached);
  co_return Result<void>{};
}

// ---- the loop ---------------------------------------------------------------

awaitable<void> Connection::readLoop(std::shared_ptr<udp::socket> sock) {
  auto self = shared_from_this();
  // Packets come in batches, many per system call: a download is a packet
  // every 1.2-1.4 KB, and a call each would cost more than decrypting it.
  const int one = 1;
  const bool gro = ::setsockopt(sock->native_handle(), SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  const std::size_t slot = gro ? kGroSlot : kMaxUdpPayload, batch = gro ? kGroBatch : kReadBatch;
  constexpr std::size_t kControl = CMSG_SPACE(sizeof(int));
  std::vector<std::uint8_t> slots(batch * slot);
  std::vector<char> control(gro ? batch * kControl : 0);
  std::array<iovec, kReadBatch> iov;
  std::array<mmsghdr, kReadBatch> msgs;
  while (!closed_ && sock->is_open()) {
    boost::system::error_code ec;
    co_await sock->async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (closed_ || ec == asio::error::operation_aborted) co_return;
    // Take everything queued before answering: one flush for a burst.
    for (int round = 0; round < 4 && !closed_; ++round) {
      for (std::size_t i = 0; i < batch; ++i) {
        iov[i] = {slots.data() + i * slot, slot};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        if (gro) {
          msgs[i].msg_hdr.msg_control = control.data() + i * kControl;
          msgs[i].msg_hdr.msg_controllen = kControl;
        }
      }
      int got = ::recvmmsg(sock->native_handle(), msgs.data(), static_cast<unsigned>(batch), MSG_DONTWAIT, nullptr);
      if (got < 0) {
        // Before the handshake a refusal means nothing listens there: say so
        // now rather than at the deadline. Later (a hop to a port nobody
        // serves yet) QUIC's own timers decide.
        if (errno == ECONNREFUSED && !handshakeDone_) {
          fail("nothing answers on the server's UDP port");
          co_return;
        }
        break;
      }
      for (int i = 0; i < got && !closed_; ++i) {
        // Larger than we said we take: not a packet of this connection.
        if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
        const std::uint8_t* data = slots.data() + i * slot;
        const std::size_t len = msgs[i].msg_len;
        std::size_t segment = len;
        for (cmsghdr* c = gro ? CMSG_FIRSTHDR(&msgs[i].msg_hdr) : nullptr; c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
          if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            if (size > 0) segment = static_cast<std::size_t>(size);
          }
        }
        if (segment > kMaxUdpPayload) continue;
        for (std::size_t at = 0; at < len && !closed_; at += segment) {
          ngtcp2_pkt_info pi{};
          int rv = ngtcp2_conn_read_pkt(conn_, &path_, &pi, data + at, std::min(segment, len - at), nowNs());
          if (rv == 0) {
            ++received_;
            continue;
          }
          if (rv == NGTCP2_ERR_DRAINING) {
            fail(peerCloseReason());
          } else if (rv == NGTCP2_ERR_CRYPTO) {
            if (!verifyError_.empty()) {
              fail(verifyError_);
            } else {
              fail("TLS alert " + std::to_string(ngtcp2_conn_get_tls_alert(conn_)));
            }
          } else if (ngtcp2_err_is_fatal(rv) || rv == NGTCP2_ERR_CALLBACK_FAILURE) {
            fail(std::string("connection failed: ") + ngtcp2_strerror(rv));
          }
        }
      }
      if (closed_) co_return;
      if (listening_ > 0) heard_.notify();
      if (got < static_cast<int>(batch)) break;
    }
    flush();
  }
}

awaitable<void> Connection::timerLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    timer_.expires_at(fromNs(ngtcp2_conn_get_expiry(conn_)));
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed_) co_return;
    if (ec) continue;  // moved: wait for the new expiry
    int rv = ngtcp2_conn_handle_expiry(conn_, nowNs());
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      reason_ = "the connection idled out";
      finish();
      co_return;
    }
    if (rv != 0) {
      fail(std::string("connection failed: ") + ngtcp2_strerror(rv));
      co_return;
    }
    flush();
  }
}

awaitable<void> Connection::hopLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    auto span = std::max<std::int64_t>(0, (settings_.hopMax - settings_.hopMin).count());
    hopTimer_.expires_after(settings_.hopMin + std::chrono::milliseconds(randomU64() % (span + 1)));
    boost::system::error_code ec;
    co_await hopTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed_) co_return;
    auto next = openSocket(pickPort());
    if (!next) continue;
    // The previous socket keeps receiving until the next hop: replies to
    // packets sent just before the hop still arrive there.
    if (previous_) previous_->close(ec);
    previous_ = std::move(sock_);
    sock_ = *next;
    asio::co_spawn(ex_, readLoop(sock_), asio::detached);
  }
}

bool Connection::migrate() {
  if (closed_ || !handshakeDone_) return false;
  const ngtcp2_transport_params* peer = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!peer || peer->disable_active_migration) return false;
  boost::system::error_code ec;
  auto port = sock_->remote_endpoint(ec).port();
  if (ec) return false;
  auto next = openSocket(port);
  if (!next) return false;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname((*next)->native_handle(), reinterpret_cast<sockaddr*>(&local), &len);
  ngtcp2_path path = path_;
  path.local = {reinterpret_cast<ngtcp2_sockaddr*>(&local), len};
  // Long enough for the answer to the challenge however far the server is:
  // three probe timeouts of the path we knew, since the move starts the new
  // one from QUIC's default estimates (about a second each).
  answerWait_ =
      std::max<Clock::duration>(std::chrono::seconds(1), 3 * std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_)));
  // Told to QUIC rather than left for the server to find: the client then
  // probes the new path at once, where a connection that only receives would
  // otherwise stay silent until its next keep-alive while the server keeps
  // sending to the old address. Without a spare connection id the server
  // still follows, as it would a NAT rebinding.
  if (ngtcp2_conn_initiate_immediate_migration(conn_, &path, nowNs()) == 0) {
    local_ = local;
    path_.local = {reinterpret_cast<ngtcp2_sockaddr*>(&local_), len};
  }
  // The old path is gone, so nothing more will arrive on its socket.
  if (previous_) previous_->close(ec);
  previous_.reset();
  sock_->close(ec);
  sock_ = *next;
  asio::co_spawn(ex_, readLoop(sock_), asio::detached);
  flush();
  armTimer();
  return true;
}

awaitable<bool> Connection::heardSince(std::uint64_t mark) {
  auto self = shared_from_this();
  const Deadline deadline = Clock::now() + answerWait_;
  ++listening_;
  while (!closed_ && received_ == mark) {
    // Named awaits (docs/ARCHITECTURE.md).
    const bool woke = co_await heard_.waitUntil(deadline);
    if (!woke) break;
  }
  --listening_;
  co_return !closed_ && received_ != mark;
}

void Connection::armTimer() {
  if (closed_) return;
  // Only an earlier expiry needs the wait moved: a later one lets the timer
  // fire early, find nothing due, and wait again. That spares a timer
  // syscall on nearly every packet.
  if (fromNs(ngtcp2_conn_get_expiry(conn_)) < timer_.expiry()) timer_.cancel();
}

void Connection::scheduleFlush() {
  if (flushPosted_ || closed_) return;
  flushPosted_ = true;
  asio::post(ex_, [self = shared_from_this()] {
    self->flushPosted_ = false;
    self->flush();
  });
}

bool Connection::sendPacket(const std::uint8_t* data, std::size_t n) {
  boost::system::error_code ec;
  sock_->send(asio::buffer(data, n), 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    pending_.assign(reinterpret_cast<const char*>(data), n);
    writeBlocked_ = true;
    sock_->async_wait(udp::socket::wait_write, [self = shared_from_this(), sock = sock_](boost::system::error_code) {
      self->writeBlocked_ = false;
      if (self->closed_) return;
      std::string p = std::move(self->pending_);
      self->pending_.clear();
      if (!self->sendPacket(reinterpret_cast<const std::uint8_t*>(p.data()), p.size())) return;
      self->flush();
    });
    return false;
  }
  // Other errors (an ICMP answer to a hop) are loss as far as QUIC knows.
  return true;
}

void Connection::flush() {
  if (closed_ || writeBlocked_ || !conn_) return;
  std::array<std::uint8_t, kMaxPacket> buf;
  std::size_t max = std::min(kMaxPacket, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  ngtcp2_tstamp ts = nowNs();
  ngtcp2_pkt_info pi{};
  int datagramMisses = 0;
  bool building = false;  // a packet is being filled with stream data
  bool h3Idle = false;
  for (;;) {
    if (!datagramsOut_.empty() && handshakeDone_ && !building) {
      ngtcp2_vec v{reinterpret_cast<std::uint8_t*>(datagramsOut_.front().data()), datagramsOut_.front().size()};
      int accepted = 0;
      ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_, nullptr, &pi, buf.data(), max, &accepted, 0, 0, &v, 1, ts);
      if (n < 0) {
        if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
          datagramsOut_.pop_front();  // too large for the peer, or it takes none
          continue;
        }
        fail(std::string("connection failed: ") + ngtcp2_strerror(static_cast<int>(n)));
        return;
      }
      if (accepted) {
        datagramsOut_.pop_front();
        datagramMisses = 0;
      } else if (n > 0 && ++datagramMisses >= 2) {
        // Declined by two packets in a row with room to spare: it never fits.
        datagramsOut_.pop_front();
        datagramMisses = 0;
      }
      if (n == 0) break;  // congestion: wait for acknowledgements
      if (!sendPacket(buf.data(), static_cast<std::size_t>(n))) break;
      continue;
    }

    std::int64_t sid = -1;
    int fin = 0;
    std::array<nghttp3_vec, 16> hv;
    std::array<ngtcp2_vec, 16> v;
    std::size_t vcnt = 0;
    RawStream* rs = nullptr;
    if (h3_ && !h3Idle) {
      nghttp3_ssize hn = nghttp3_conn_writev_stream(h3_, &sid, &fin, hv.data(), hv.size());
      // Once HTTP/3 has nothing to send, it has nothing for the rest of this
      // flush either: asking again for every packet costs more than the packet.
      if (hn == 0 && sid < 0) h3Idle = true;
      if (hn < 0) {
        fail("HTTP/3 failed");
        return;
      }
      for (nghttp3_ssize i = 0; i < hn; ++i) v[vcnt++] = {hv[i].base, hv[i].len};
    }
    if (sid < 0) {
      while (!ready_.empty()) {
        RawStream* s = raw(ready_.front());
        if (s && !s->blocked && !s->writeStopped && (s->sent < s->end || (s->finQueued && !s->finSent))) {
          rs = s;
          break;
        }
        if (s) s->queued = false;
        ready_.pop_front();
      }
      if (rs) {
        sid = rs->id;
        std::uint64_t at = rs->base;
        for (auto& chunk : rs->out) {
          std::uint64_t chunkEnd = at + chunk.size();
          if (chunkEnd > rs->sent && vcnt < v.size()) {
            std::size_t skip = rs->sent > at ? rs->sent - at : 0;
            v[vcnt++] = {reinterpret_cast<std::uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
          }
          at = chunkEnd;
        }
        // The FIN rides along when every byte left is in the vector.
        std::uint64_t covered = rs->sent;
        for (std::size_t i = 0; i < vcnt; ++i) covered += v[i].len;
        fin = rs->finQueued && covered == rs->end ? 1 : 0;
      }
    }
    // Without a stream there is nothing to coalesce: the packet is written as it is.
    std::uint32_t flags = sid >= 0 ? NGTCP2_WRITE_STREAM_FLAG_MORE : NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_ssize taken = -1;
    ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(conn_, nullptr, &pi, buf.data(), max, &taken, flags, sid, v.data(), vcnt, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        if (rs) {
          rs->blocked = true;
        } else if (h3_ && sid >= 0) {
          nghttp3_conn_block_stream(h3_, sid);
        }
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
        if (rs) {
          rs->writeStopped = true;
          rs->changed.notify();
        } else if (h3_ && sid >= 0) {
          nghttp3_conn_shutdown_stream_write(h3_, sid);
        }
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        building = true;
        if (taken >= 0) {
          if (rs) {
            rs->sent += static_cast<std::uint64_t>(taken);
            if (fin && rs->sent == rs->end) rs->finSent = true;
          } else if (h3_ && sid >= 0) {
            nghttp3_conn_add_write_offset(h3_, sid, static_cast<std::size_t>(taken));
          }
        }
        if (rs && (rs->sent < rs->end || (rs->finQueued && !rs->finSent))) {
          // Its turn is over; the rest waits behind the other streams.
          ready_.pop_front();
          ready_.push_back(rs->id);
        }
        continue;
      }
      fail(std::string("connection failed: ") + ngtcp2_strerror(static_cast<int>(n)));
      return;
    }
    if (taken >= 0) {
      if (rs) {
        rs->sent += static_cast<std::uint64_t>(taken);
        if (fin && rs->sent == rs->end) rs->finSent = true;
      } else if (h3_ && sid >= 0) {
        nghttp3_conn_add_write_offset(h3_, sid, static_cast<std::size_t>(taken));
      }
    }
    building = false;
    if (n == 0) break;
    if (!sendPacket(buf.data(), static_cast<std::size_t>(n))) break;
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  armTimer();
}

// ---- the end ----------------------------------------------------------------

void Connection::finish() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  timer_.cancel();
  hopTimer_.cancel();
  if (sock_) sock_->close(ec);
  if (previous_) previous_->close(ec);
  for (auto& [id, s] : streams_) s->changed.notify();
  changed_.notify();
  datagramsIn_.notify();
  heard_.notify();
}

std::string Connection::peerCloseReason() {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  std::string why = "the server closed the connection";
  // Transport codes 0x100-0x1ff carry a TLS alert: the handshake was refused.
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && (ccerr.error_code & ~0xffull) == 0x100) {
    return why + " (TLS alert " + std::to_string(ccerr.error_code & 0xff) + ")";
  }
  char code[32];
  std::snprintf(code, sizeof code, " (code 0x%llx)", static_cast<unsigned long long>(ccerr.error_code));
  return why + code;
}

void Connection::fail(std::string why) {
  if (closed_) return;
  reason_ = std::move(why);
  finish();
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  if (closed_) return;
  if (conn_ && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    std::array<std::uint8_t, kMaxPacket> buf;
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, nullptr, &pi, buf.data(), buf.size(), &ccerr, nowNs());
    boost::system::error_code ec;
    if (n > 0 && sock_) sock_->send(asio::buffer(buf.data(), static_cast<std::size_t>(n)), 0, ec);
  }
  reason_ = reason.empty() ? "closed" : std::string(reason);
  finish();
}

// ---- HTTP/3 -----------------------------------------------------------------

Result<void> Connection::setUpH3() {
  nghttp3_callbacks cb{};
  cb.recv_header = &Connection::onH3Header;
  cb.end_headers = &Connection::onH3EndHeaders;
  cb.recv_data = &Connection::onH3Data;
  cb.deferred_consume = &Connection::onH3Consume;
  cb.stream_close = &Connection::onH3StreamClose;
  cb.end_stream = &Connection::onH3EndStream;
  nghttp3_settings st;
  nghttp3_settings_default(&st);
  st.max_field_section_size = kH3HeaderMax;
  if (nghttp3_conn_client_new(&h3_, &cb, &st, nghttp3_mem_default(), this) != 0) {
    return std::unexpected(Error{"quic: cannot set up HTTP/3"});
  }
  std::int64_t control = -1, encoder = -1, decoder = -1;
  if (ngtcp2_conn_open_uni_stream(conn_, &control, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &encoder, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &decoder, nullptr) != 0 ||
      nghttp3_conn_bind_control_stream(h3_, control) != 0 ||
      nghttp3_conn_bind_qpack_streams(h3_, encoder, decoder) != 0) {
    return std::unexpected(Error{"quic: the server allows too few streams for HTTP/3"});
  }
  return {};
}

awaitable<Result<H3Response>> Connection::request(HeaderList headers, std::size_t maxBody, Deadline deadline) {
  auto self = shared_from_this();
  if (closed_) co_return std::unexpected(Error{"quic: " + reason_});
  if (!h3_) {
    auto ok = setUpH3();
    if (!ok) co_return std::unexpected(ok.error());
  }
  std::int64_t id = -1;
  for (;;) {
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) break;
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return std::unexpected(Error{"quic: cannot open a stream"});
    if (!co_await changed_.waitUntil(deadline)) co_return std::unexpected(Error{"quic: request timed out", true});
    if (closed_) co_return std::unexpected(Error{"quic: " + reason_});
  }
  std::vector<nghttp3_nv> nva;
  for (auto& [name, value] : headers) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                   name.size(), value.size(), NGHTTP3_NV_FLAG_NONE});
  }
  requests_[id].maxBody = maxBody;
  if (nghttp3_conn_submit_request(h3_, id, nva.data(), nva.size(), nullptr, nullptr) != 0) {
    requests_.erase(id);
    co_return std::unexpected(Error{"quic: cannot send the request"});
  }
  flush();
  for (;;) {
    auto it = requests_.find(id);
    if (it != requests_.end() && it->second.tooLarge) {
      requests_.erase(it);
      co_return std::unexpected(Error{"quic: the response's headers pass " + std::to_string(kH3HeaderMax) + " bytes"});
    }
    if (it == requests_.end() || it->second.failed) co_return std::unexpected(Error{"quic: the request was reset"});
    if (it->second.done()) {
      H3Response out = std::move(it->second.response);
      requests_.erase(it);
      co_return out;
    }
    if (closed_) co_return std::unexpected(Error{"quic: " + reason_});
    if (!co_await changed_.waitUntil(deadline)) co_return std::unexpected(Error{"quic: request timed out", true});
  }
}

int Connection::onH3Header(nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                           std::uint8_t, void* ud, void*) {
  auto* c = static_cast<Connection*>(ud);
  auto it = c->requests_.find(id);
  if (it == c->requests_.end()) return 0;
  nghttp3_vec n = nghttp3_rcbuf_get_buf(name), v = nghttp3_rcbuf_get_buf(value);
  auto& r = it->second;
  if (r.tooLarge) return 0;
  r.headerBytes += n.len + v.len + 32;
  if (r.headerBytes > kH3HeaderMax || r.response.headers.size() >= kH3HeaderCountMax) {
    // No more of this stream is read or credited: the server cannot make us
    // hold or take in more of it. The connection's other streams go on.
    r.tooLarge = r.failed = true;
    r.response.headers.clear();
    ngtcp2_conn_shutdown_stream_read(c->conn_, id, NGHTTP3_H3_EXCESSIVE_LOAD);
    c->changed_.notify();
    return 0;
  }
  r.response.headers.emplace_back(std::string(reinterpret_cast<const char*>(n.base), n.len),
                                  std::string(reinterpret_cast<const char*>(v.base), v.len));
  return 0;
}

int Connection::onH3EndHeaders(nghttp3_conn*, std::int64_t id, int, void* ud, void*) {
  auto* c = static_cast<Connection*>(ud);
  if (auto it = c->requests_.find(id); it != c->requests_.end()) it->second.headersDone = true;
  c->changed_.notify();
  return 0;
}

int Connection::onH3EndStream(nghttp3_conn*, std::int64_t id, void* ud, void*) {
  auto* c = static_cast<Connection*>(ud);
  if (auto it = c->requests_.find(id); it != c->requests_.end()) it->second.ended = true;
  c->changed_.notify();
  return 0;
}

int Connection::onH3Data(nghttp3_conn*, std::int64_t id, const std::uint8_t* data, std::size_t len, void* ud, void*) {
  // Kept up to the caller's limit; credited at once either way.
  auto* c = static_cast<Connection*>(ud);
  if (auto it = c->requests_.find(id); it != c->requests_.end()) {
    auto& body = it->second.response.body;
    std::size_t room = it->second.maxBody > body.size() ? it->second.maxBody - body.size() : 0;
    body.append(reinterpret_cast<const char*>(data), std::min(room, len));
  }
  ngtcp2_conn_extend_max_stream_offset(c->conn_, id, len);
  ngtcp2_conn_extend_max_offset(c->conn_, len);
  return 0;
}

int Connection::onH3Consume(nghttp3_conn*, std::int64_t id, std::size_t n, void* ud, void*) {
  auto* c = static_cast<Connection*>(ud);
  ngtcp2_conn_extend_max_stream_offset(c->conn_, id, n);
  ngtcp2_conn_extend_max_offset(c->conn_, n);
  return 0;
}

int Connection::onH3StreamClose(nghttp3_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  auto* c = static_cast<Connection*>(ud);
  if (auto it = c->requests_.find(id); it != c->requests_.end() && !it->second.done()) it->second.failed = true;
  c->changed_.notify();
  return 0;
}

// ---- QUIC callbacks ---------------------------------------------------------

int Connection::onHandshakeCompleted(ngtcp2_conn*, void* ud) {
  auto* c = static_cast<Connection*>(ud);
  c->handshakeDone_ = true;
  c->changed_.notify();
  return 0;
}

int Connection::onRecvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                 const std::uint8_t* data, std::size_t len, void* ud, void*) {
  auto* c = static_cast<Connection*>(ud);
  if (RawStream* s = c->raw(id)) {
    if (s->abandoned) {
      // Nobody reads it any more: keep the peer's credit flowing.
      ngtcp2_conn_extend_max_stream_offset(c->conn_, id, len);
      ngtcp2_conn_extend_max_offset(c->conn_, len);
      return 0;
    }
    if (s->inAt > 0 && s->inAt == s->in.size()) {
      s->in.clear();
      s->inAt = 0;
    }
    s->in.append(reinterpret_cast<const char*>(data), len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->finReceived = true;
    s->changed.notify();
    return 0;
  }
  if (!c->h3_) {
    ngtcp2_conn_extend_max_stream_offset(c->conn_, id, len);
    ngtcp2_conn_extend_max_offset(c->conn_, len);
    return 0;
  }
  nghttp3_ssize used = nghttp3_conn_read_stream(c->h3_, id, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) ? 1 : 0);
  if (used < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  ngtcp2_conn_extend_max_stream_offset(c->conn_, id, static_cast<std::uint64_t>(used));
  ngtcp2_conn_extend_max_offset(c->conn_, static_cast<std::uint64_t>(used));
  return 0;
}

int Connection::onAcked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud, void*) {
  auto* c = static_cast<Connection*>(ud);
  if (RawStream* s = c->raw(id)) {
    std::uint64_t upTo = offset + len;
    while (!s->out.empty() && s->base + s->out.front().size() <= upTo) {
      s->base += s->out.front().size();
      s->out.pop_front();
    }
    s->changed.notify();
    return 0;
  }
  if (c->h3_ && nghttp3_conn_add_ack_offset(c->h3_, id, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int Connection::onStreamClose(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t code, void* ud, void*) {
  auto* c = static_cast<Connection*>(ud);
  if (auto it = c->streams_.find(id); it != c->streams_.end()) {
    it->second->closedByQuic = true;
    it->second->changed.notify();
    c->streams_.erase(it);
    return 0;
  }
  if (c->h3_) nghttp3_conn_close_stream(c->h3_, id, code);
  return 0;
}

int Connection::onStreamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* ud, void*) {
  auto* c = static_cast<Connection*>(ud);
  if (RawStream* s = c->raw(id)) {
    s->reset = true;
    s->changed.notify();
  } else if (c->h3_) {
    nghttp3_conn_shutdown_stream_read(c->h3_, id);
  }
  return 0;
}

int Connection::onStopSending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  auto* c = static_cast<Connection*>(ud);
  if (RawStream* s = c->raw(id)) {
    // The peer reads no more: what we would still send has nowhere to go.
    s->writeStopped = true;
    s->changed.notify();
  } else if (c->h3_) {
    nghttp3_conn_shutdown_stream_read(c->h3_, id);
  }
  return 0;
}

int Connection::onExtendStreams(ngtcp2_conn*, std::uint64_t, void* ud) {
  static_cast<Connection*>(ud)->changed_.notify();
  return 0;
}

int Connection::onExtendStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  auto* c = static_cast<Connection*>(ud);
  if (RawStream* s = c->raw(id)) {
    s->blocked = false;
    c->queueStream(*s);
  } else if (c->h3_) {
    nghttp3_conn_unblock_stream(c->h3_, id);
  }
  return 0;
}

int Connection::onDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud) {
  auto* c = static_cast<Connection*>(ud);
  if (c->datagramsReceived_.size() >= kMaxQueuedDatagrams) c->datagramsReceived_.pop_front();
  c->datagramsReceived_.emplace_back(reinterpret_cast<const char*>(data), len);
  c->datagramsIn_.notify();
  return 0;
}

void Connection::onRand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

// A move is also the probe after a sleep: the old path is gone, so a server
// that does not answer the challenge on the new one has lost the connection
// (or is unreachable), and waiting for the idle timeout would only keep the
// tunnel dark. Failed from the loop, not inside ngtcp2's callback.
int Connection::onPathValidation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path*, ngtcp2_path_validation_result res,
                                 void* ud) {
  auto* self = static_cast<Connection*>(ud);
  if (res != NGTCP2_PATH_VALIDATION_RESULT_FAILURE) return 0;
  asio::post(self->ex_, [held = self->shared_from_this()] {
    if (!held->closed_) held->fail("the server does not answer on the new path");
  });
  return 0;
}

int Connection::onNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void*) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = len;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int Connection::onVerify(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<Connection*>(ref->user_data);
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  std::vector<std::string> chain;
  for (unsigned i = 0; certs && i < count; ++i) {
    chain.emplace_back(reinterpret_cast<const char*>(certs[i].data), certs[i].size);
  }
  auto ok = verifyPeer(chain, c->settings_.tls, c->name_);
  if (ok) return 0;
  c->verifyError_ = ok.error().message;
  return GNUTLS_E_CERTIFICATE_ERROR;
}

// ---- datagrams and streams ----------------------------------------------------

std::size_t Connection::maxDatagram() {
  if (closed_ || !handshakeDone_) return 0;
  const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!p || p->max_datagram_frame_size == 0) return 0;
  std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  std::size_t room = path > kDatagramOverhead ? path - kDatagramOverhead : 0;
  std::size_t frame = p->max_datagram_frame_size > 3 ? static_cast<std::size_t>(p->max_datagram_frame_size) - 3 : 0;
  return std::min(room, frame);
}

void Connection::sendDatagram(std::string payload) {
  if (closed_ || datagramsOut_.size() >= kMaxQueuedDatagrams) return;
  datagramsOut_.push_back(std::move(payload));
  scheduleFlush();
}

awaitable<std::optional<std::string>> Connection::receiveDatagram() {
  auto self = shared_from_this();
  while (datagramsReceived_.empty()) {
    if (closed_) co_return std::nullopt;
    co_await datagramsIn_.wait();
  }
  std::string d = std::move(datagramsReceived_.front());
  datagramsReceived_.pop_front();
  co_return d;
}

awaitable<Result<StreamPtr>> Connection::openStream(Deadline deadline) {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return std::unexpected(Error{"quic: " + reason_});
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<RawStream>(ex_);
      s->id = id;
      streams_[id] = s;
      co_return std::make_unique<QuicStream>(self, std::move(s));
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return std::unexpected(Error{"quic: cannot open a stream"});
    if (!co_await changed_.waitUntil(deadline)) co_return std::unexpected(Error{"quic: no stream credit", true});
  }
}

void Connection::queueStream(RawStream& s) {
  if (!s.queued) {
    s.queued = true;
    ready_.push_back(s.id);
  }
  scheduleFlush();
}

void Connection::consumed(std::int64_t id, std::size_t n) {
  if (closed_) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  scheduleFlush();
}

void Connection::abandon(RawStream& s) {
  s.abandoned = true;
  if (closed_ || s.closedByQuic) return;
  bool clean = s.finSent && s.finReceived;
  if (!clean) {
    // Both directions at once: the server's half ends with our STOP_SENDING,
    // ours with a reset, and QUIC then forgets the stream.
    ngtcp2_conn_shutdown_stream(conn_, s.id, 0);
    scheduleFlush();
  }
}

QuicStream::QuicStream(std::shared_ptr<Connection> c, std::shared_ptr<RawStream> s)
    : c_(std::move(c)), s_(std::move(s)), none_(s_->changed.executor()) {}

QuicStream::~QuicStream() {
  c_->abandon(*s_);
}

awaitable<std::size_t> QuicStream::read(std::span<char> buf) {
  for (;;) {
    if (s_->inAt < s_->in.size()) {
      std::size_t n = std::min(buf.size(), s_->in.size() - s_->inAt);
      std::memcpy(buf.data(), s_->in.data() + s_->inAt, n);
      s_->inAt += n;
      if (s_->inAt == s_->in.size()) {
        s_->in.clear();
        s_->inAt = 0;
      }
      c_->consumed(s_->id, n);
      co_return n;
    }
    if (s_->finReceived) co_return 0;
    if (s_->reset) throw boost::system::system_error(asio::error::connection_reset);
    if (c_->closed() || s_->closedByQuic) throw boost::system::system_error(asio::error::connection_aborted);
    co_await s_->changed.wait();
  }
}

awaitable<void> QuicStream::write(std::span<const char> data) {
  if (data.empty()) co_return;
  for (;;) {
    if (s_->writeStopped) co_return;  // nobody reads it: drop, as a half-closed peer would
    if (c_->closed() || s_->closedByQuic || s_->finQueued) {
      throw boost::system::system_error(asio::error::broken_pipe);
    }
    if (s_->end - s_->base < kMaxUnacked) break;
    co_await s_->changed.wait();
  }
  s_->out.emplace_back(data.data(), data.size());
  s_->end += data.size();
  c_->queueStream(*s_);
}

awaitable<void> QuicStream::shutdownWrite() {
  if (s_->finQueued || s_->writeStopped || c_->closed()) co_return;
  s_->finQueued = true;
  c_->queueStream(*s_);
}

}  // namespace

awaitable<Result<std::shared_ptr<QuicConnection>>> quicConnect(QuicSettings settings, std::vector<IpAddress> addrs,
                                                               Deadline deadline) {
  auto ex = co_await asio::this_coro::executor;
  Error last{"quic: no address to connect to"};
  for (const IpAddress& ip : addrs) {
    auto c = std::make_shared<Connection>(ex, settings);
    auto set = c->setUp(ip);
    if (!set) {
      last = set.error();
      continue;
    }
    auto done = co_await c->handshake(deadline);
    if (done) co_return std::shared_ptr<QuicConnection>(std::move(c));
    last = done.error();
    if (last.timeout) break;
  }
  co_return std::unexpected(last);
}

}  // namespace korvid::engine::transport
