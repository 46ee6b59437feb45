// The tests' Hysteria 2 server against Debian's own QUIC client (gtlsclient,
// ngtcp2's example client with GnuTLS and nghttp3): the handshake, ALPN h3
// and HTTP/3 answers, and a connection that keeps going when the client's
// packets move to another of the server's ports. A bare QUIC client made
// here (no HTTP/3 library: the auth request is hand-encoded) checks what
// gtlsclient cannot send: auth, proxied TCP streams and UDP in datagrams.
// The outbound's own tests go further.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "loopback_peer.h"
#include "proto/hysteria.h"
#include "servers/hysteria_peer.h"

namespace {

// Two kinds of client drive a server running in this process. The gtlsclient function shells out
// and hands back the printed text for the tests to search, while BareClient holds an ngtcp2
// connection that sends and receives only inside pumpUntil: write and sendDatagram queue, the pump
// sends the queue, and callbacks fill the public fields that the tests' predicates read.
// HoppingRelay and UdpEcho each run a poll loop on their own thread, ended through an eventfd. The
// last test forks a separate server program instead and learns from its first output line whether
// it started.
bool haveClient() {
  return std::system("command -v gtlsclient >/dev/null 2>&1") == 0;
}

// A status of -1 means the pipe could not be opened or the shell did not exit normally. Otherwise
// it is the command's exit code, which is 124 when timeout had to stop the client.
struct ClientRun {
  int status = -1;
  std::string output;
};

// gtlsclient prints the negotiated ALPN and each response header; `timeout`
// bounds a run that would otherwise wait for an answer that never comes.
ClientRun gtlsclient(const std::string& args) {
  ClientRun run;
  // The string goes through a shell, so args is split at spaces, and stderr joins stdout in the
  // one pipe that is read below.
  FILE* pipe = ::popen(
      ("timeout 30 gtlsclient --no-quic-dump --no-http-dump --exit-on-all-streams-close " + args + " 2>&1").c_str(),
      "r");
  if (!pipe) return run;
  std::array<char, 4096> buf;
  std::size_t got = 0;
  while ((got = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) run.output.append(buf.data(), got);
  // Closing comes after the read loop has met end of file. Closing earlier could kill a client
  // that is still printing, and its status would then say nothing about the run.
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Port 0 makes a later bind pick a free port, which the callers then read back with getsockname.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

// Stands between the client and the server the way a hopping client's
// transport does: the client sees one address, and from its first
// short-header packet on (the handshake is over by then) the packets go out
// of a new socket to the server's second port.
class HoppingRelay {
 public:
  HoppingRelay(std::uint16_t first, std::uint16_t second) {
    front_ = bound();
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    // Each back socket is connected to one server port, so send needs no address and recv takes
    // datagrams from that port alone. Each also has a local port of its own, so after the hop the
    // server sees a new source address as well as a new destination.
    for (int i = 0; i < 2; ++i) {
      back_[i] = bound();
      const sockaddr_in to = loopback(i == 0 ? first : second);
      ::connect(back_[i], reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    // The thread starts last because run() polls all four descriptors from its first turn.
    thread_ = std::thread([this] { run(); });
  }
  // The write makes the eventfd readable, which wakes a poll that has no timeout. The join must
  // come before the closes, or the loop could poll descriptors that are closed or already reused.
  ~HoppingRelay() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(stop_, &one, sizeof one);
    thread_.join();
    for (int fd : {front_, back_[0], back_[1], stop_}) ::close(fd);
  }

  std::uint16_t port = 0;
  // Atomic because the relay's thread counts while the test's thread reads.
  std::atomic<int> repliesOnSecond{0};

 private:
  static int bound() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in any = loopback(0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    return fd;
  }

  void run() {
    std::array<char, 65536> buf;
    sockaddr_in client{};
    // Zero means that no client has been heard yet, so there is no address to pass a reply on to.
    socklen_t clientLen = 0;
    bool hopped = false;
    for (;;) {
      pollfd fds[] = {{stop_, POLLIN, 0}, {front_, POLLIN, 0}, {back_[0], POLLIN, 0}, {back_[1], POLLIN, 0}};
      if (::poll(fds, 4, -1) < 0 || fds[0].revents) return;
      if (fds[1].revents) {
        clientLen = sizeof client;
        const long n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client), &clientLen);
        if (n > 0) {
          // The top bit of the first byte tells the header form and is not encrypted: 0xC3 & 0x80
          // is 0x80, a long header, while 0x45 & 0x80 is 0, a short one. Only the start of the
          // datagram counts, so a short packet coalesced behind a long one does not trigger the
          // hop. The flag stays set, so no later packet goes back to the first port.
          hopped = hopped || (static_cast<std::uint8_t>(buf[0]) & 0x80) == 0;
          ::send(back_[hopped ? 1 : 0], buf.data(), static_cast<std::size_t>(n), 0);
        }
      }
      // Both back sockets are read even after the hop, since replies may still arrive from the
      // first port.
      for (int i = 0; i < 2; ++i) {
        if (!fds[2 + i].revents) continue;
        const long n = ::recv(back_[i], buf.data(), buf.size(), 0);
        if (n <= 0 || clientLen == 0) continue;
        if (i == 1) ++repliesOnSecond;
        ::sendto(front_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&client), clientLen);
      }
    }
  }

  int front_ = -1;
  int back_[2] = {-1, -1};
  int stop_ = -1;
  std::thread thread_;
};

TEST(HysteriaPeer, AnswersDebianQuicClientOverH3) {
  if (!haveClient()) GTEST_SKIP() << "gtlsclient (ngtcp2-client) is not installed";
  hysteria_peer::Server server({});
  ASSERT_EQ(server.ports().size(), 1u);
  const std::string port = std::to_string(server.ports()[0]);

  // Neither is an authentication: a plain GET, and the right request without
  // the password header. Both get the masquerade's 404 over a finished handshake.
  struct Case {
    const char* method;
    std::string uri;
  };
  for (const Case& c : {Case{"GET", "https://127.0.0.1:" + port + "/"}, Case{"POST", "https://hysteria/auth"}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.uri);
    const ClientRun run = gtlsclient(std::string("-m ") + c.method + " 127.0.0.1 " + port + " " + c.uri);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Negotiated ALPN is h3"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("[:status: 404]"), std::string::npos) << run.output;
  }
  // Each gtlsclient run opens a connection of its own, hence two connections for two cases. The
  // plain GET counts as a refusal just like the POST without a password.
  EXPECT_EQ(server.authRefused(), 2);
  EXPECT_EQ(server.authAccepted(), 0);
  EXPECT_EQ(server.connectionsAccepted(), 2);

  // The pin a client would set: the certificate's DER digest, as openssl prints it.
  const auto dir = std::filesystem::temp_directory_path() / ("korvid-hy2-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before openssl opens it.
  std::ofstream(dir / "cert.pem") << server.certPem();
  FILE* digest = ::popen(
      ("openssl x509 -in " + (dir / "cert.pem").string() + " -outform der | sha256sum | cut -c1-64").c_str(), "r");
  std::array<char, 128> line{};
  ASSERT_NE(std::fgets(line.data(), line.size(), digest), nullptr);
  ::pclose(digest);
  std::filesystem::remove_all(dir);
  // A SHA-256 digest is 32 bytes, so 64 hex digits; the cut drops the newline that fgets keeps.
  EXPECT_EQ(std::string(line.data()).substr(0, 64), server.certSha256Hex());
}

TEST(HysteriaPeer, KeepsTheConnectionWhenTheClientHopsPorts) {
  if (!haveClient()) GTEST_SKIP() << "gtlsclient (ngtcp2-client) is not installed";
  hysteria_peer::Options options;
  options.ports = 2;
  hysteria_peer::Server server(options);
  const auto ports = server.ports();
  ASSERT_EQ(ports.size(), 2u);
  HoppingRelay relay(ports[0], ports[1]);

  // A body of many packets keeps the client sending after the hop, and the
  // stream only closes once the server has acknowledged all of it.
  const auto body = std::filesystem::temp_directory_path() / ("korvid-hy2-body-" + std::to_string(::getpid()));
  // 262144 bytes make more than 200 packets at about 1200 bytes each, far more than could leave
  // before the relay hops.
  std::ofstream(body) << std::string(256 * 1024, 'x');
  const ClientRun run = gtlsclient("-m POST -d " + body.string() + " 127.0.0.1 " + std::to_string(relay.port) +
                                   " https://hysteria/upload");
  std::filesystem::remove(body);

  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("[:status: 404]"), std::string::npos) << run.output;
  EXPECT_GT(server.datagramsOn(ports[0]), 0u);
  EXPECT_GT(server.datagramsOn(ports[1]), 0u);
  EXPECT_GT(relay.repliesOnSecond.load(), 0);
  // One accepted connection, with datagrams counted on both ports, shows that the server followed
  // the move rather than starting over.
  EXPECT_EQ(server.connectionsAccepted(), 1);
}

namespace hy = korvid::engine::proto::hysteria;
using korvid::engine::proto::Parse;

// Every timestamp given to ngtcp2 comes from here. The clock must not run backwards, and the
// expiry times ngtcp2 returns can be compared only with the same clock.
ngtcp2_tstamp nowNs() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// A QPACK integer with an n-bit prefix.
void qpackInt(std::string& out, std::uint8_t first, int bits, std::size_t v) {
  const std::size_t max = (1u << bits) - 1;
  // A value equal to max must take the long form, since a prefix of all ones announces more bytes.
  // With 3 bits and first 0x20, length 7 becomes 0x27 0x00 and length 13 becomes 0x27 0x06.
  if (v < max) {
    out += static_cast<char>(first | v);
    return;
  }
  out += static_cast<char>(first | max);
  // Seven bits at a time, lowest first, with the top bit set while more follow. With a 7-bit
  // prefix, 300 leaves 173 after the 0x7f byte, which gives 0xad and then 0x01.
  for (v -= max; v >= 128; v >>= 7) out += static_cast<char>(0x80 | (v & 0x7f));
  out += static_cast<char>(v);
}

// A HEADERS frame of literal names and values, no table and no Huffman: the
// plainest field section a decoder must take.
std::string headersFrame(const std::vector<std::pair<std::string, std::string>>& fields) {
  // The two zero bytes are the section's prefix, the required insert count and the base, both zero
  // because no dynamic table entry is used.
  std::string block(2, '\0');
  for (const auto& [name, value] : fields) {
    // 0x20 marks a literal field line with a literal name and leaves 3 bits for the name's length.
    // The value's length below has 7 bits, with the Huffman bit above them clear.
    qpackInt(block, 0x20, 3, name.size());
    block += name;
    qpackInt(block, 0x00, 7, value.size());
    block += value;
  }
  std::string frame;
  hy::putVarint(frame, 0x01);
  // The length covers the field section but not the frame's own header, so the block has to be
  // complete first.
  hy::putVarint(frame, block.size());
  return frame + block;
}

// A QUIC client with just enough for the server's own paths: streams in and
// out, datagrams, and no certificate checks.
class BareClient {
 public:
  // Construction sends nothing; the first packet leaves in the first flush of pumpUntil. ngtcp2
  // and GnuTLS keep pointers to this object and to ref_, so a client must stay where it was built
  // and not be copied or moved.
  explicit BareClient(std::uint16_t port, std::string alpn = "h3") : alpn_(std::move(alpn)) {
    // Non-blocking, so that the receive loop in pumpUntil ends when the socket is empty.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    remote_ = loopback(port);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&remote_), sizeof remote_);
    socklen_t len = sizeof local_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &len);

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
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    // ngtcp2 takes plain function pointers, so none of these lambdas captures; those that need the
    // client get it through the user pointer handed to ngtcp2_conn_client_new.
    cb.rand = [](std::uint8_t* dest, std::size_t n, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, n); };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t n, void*) {
      cid->datalen = n;
      gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, n);
      gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* user) {
      static_cast<BareClient*>(user)->handshakeDone = true;
      return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                             const std::uint8_t* data, std::size_t n, void* user, void*) {
      auto& c = *static_cast<BareClient*>(user);
      c.received[id].append(reinterpret_cast<const char*>(data), n);
      if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) c.fins.insert(id);
      // Consumed bytes are granted again at once, for the stream and for the whole connection.
      // Without this a stream would stall at its initial 1 MiB window, and the TCP test receives a
      // response header plus slightly more than 1 MiB.
      ngtcp2_conn_extend_max_stream_offset(conn, id, n);
      ngtcp2_conn_extend_max_offset(conn, n);
      return 0;
    };
    cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
      static_cast<BareClient*>(user)->resets[id] = code;
      return 0;
    };
    cb.recv_datagram = [](ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t n, void* user) {
      static_cast<BareClient*>(user)->datagramsIn.emplace_back(reinterpret_cast<const char*>(data), n);
      return 0;
    };

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = nowNs();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = 1 << 20;
    params.initial_max_stream_data_uni = 1 << 20;
    params.initial_max_data = 4 << 20;
    // Lets the server open its own one-way streams, as HTTP/3 does for its control stream.
    params.initial_max_streams_uni = 8;
    params.max_idle_timeout = 30 * NGTCP2_SECONDS;
    // A non-zero value announces that datagrams are accepted; without it the server may not send
    // any.
    params.max_datagram_frame_size = 65535;
    ngtcp2_cid dcid, scid;
    // The first destination ID is the client's own random choice. QUIC wants at least 8 bytes
    // there, and both sides derive the keys of the Initial packets from it.
    dcid.datalen = 16;
    scid.datalen = 16;
    gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
    gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    const ngtcp2_path path = this->path();
    ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, this);

    gnutls_certificate_allocate_credentials(&credentials_);
    gnutls_init(&tls_, GNUTLS_CLIENT);
    // QUIC requires TLS 1.3 and does not allow its middlebox compatibility mode, so both are
    // settled here.
    gnutls_priority_set_direct(tls_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
    ngtcp2_crypto_gnutls_configure_client_session(tls_);
    gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, credentials_);
    gnutls_datum_t offer{reinterpret_cast<unsigned char*>(alpn_.data()), static_cast<unsigned>(alpn_.size())};
    // Mandatory means that the handshake fails, rather than going on without a protocol, when the
    // server shares none with the offer.
    gnutls_alpn_set_protocols(tls_, &offer, 1, GNUTLS_ALPN_MANDATORY);
    gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, "localhost", 9);
    // The crypto helpers know only the TLS session and find the connection through this reference,
    // which therefore has to live as long as the session.
    ref_ = {[](ngtcp2_crypto_conn_ref* r) { return static_cast<BareClient*>(r->user_data)->conn_; }, this};
    gnutls_session_set_ptr(tls_, &ref_);
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  }

  ~BareClient() {
    // The connection goes first because it refers to the TLS session, and the session goes before
    // the credentials it uses. No closing packet is sent, so the server is not told.
    ngtcp2_conn_del(conn_);
    gnutls_deinit(tls_);
    gnutls_certificate_free_credentials(credentials_);
    ::close(fd_);
  }

  // Call this after the handshake, since the number of streams allowed comes from the server's
  // transport parameters. The id stays -1 if no stream can be opened.
  std::int64_t openStream() {
    std::int64_t id = -1;
    ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    return id;
  }
  void write(std::int64_t id, std::string data, bool fin = false) {
    // The pointer is taken from the stored string, not from the parameter, as a short string keeps
    // its bytes inside the object. A list never moves its elements, so earlier pointers survive
    // later writes.
    store_.push_back(std::move(data));
    pieces_.push_back({id, store_.back().data(), store_.back().size(), fin});
  }
  void sendDatagram(std::string data) { datagramsOut_.push_back(std::move(data)); }

  // Runs the connection until `done` holds, for ten seconds at most.
  bool pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      // Flushing before the check sends what the caller has just queued, even if the condition
      // already holds, and answers what the last turn received.
      flush();
      if (done()) return true;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
      const ngtcp2_tstamp t = nowNs();
      // The wait is rounded up to whole milliseconds: 2,500,000 ns gives 2 + 1 = 3 ms, so poll
      // does not wake just before the timer and spin. The upper limit keeps a far-off or unset
      // expiry within an int.
      long wait = expiry <= t ? 0 : static_cast<long>(std::min<ngtcp2_tstamp>((expiry - t) / 1000000 + 1, 1000000));
      wait = std::min<long>(wait, left.count());
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(wait));
      std::array<std::uint8_t, 65536> buf;
      for (;;) {
        const long n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        const ngtcp2_path path = this->path();
        ngtcp2_pkt_info pi{};
        // Any error ends the pump, including the one ngtcp2 reports when the server closes the
        // connection. A false result therefore means either a dead connection or the time limit.
        if (ngtcp2_conn_read_pkt(conn_, &path, &pi, buf.data(), static_cast<std::size_t>(n), nowNs()) != 0) {
          return false;
        }
      }
      // Due timers cover loss detection, delayed acknowledgements and the idle timeout; what they
      // make necessary goes out in the next flush.
      if (ngtcp2_conn_get_expiry(conn_) <= nowNs() && ngtcp2_conn_handle_expiry(conn_, nowNs()) != 0) return false;
    }
  }

  // The callbacks fill these fields during pumpUntil, on the caller's thread, so they need no
  // lock. Stream bytes arrive in order, so an id in fins means that its entry in received is
  // complete.
  bool handshakeDone = false;
  std::map<std::int64_t, std::string> received;
  std::set<std::int64_t> fins;
  std::map<std::int64_t, std::uint64_t> resets;
  std::deque<std::string> datagramsIn;

 private:
  ngtcp2_path path() {
    return {{reinterpret_cast<ngtcp2_sockaddr*>(&local_), sizeof local_},
            {reinterpret_cast<ngtcp2_sockaddr*>(&remote_), sizeof remote_},
            nullptr};
  }

  void flush() {
    std::array<std::uint8_t, 1500> buf;
    // The bound makes a long transfer return to reading now and then, even if ngtcp2 would go on
    // producing packets.
    for (int i = 0; i < 1000; ++i) {
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize n = 0;
      if (!datagramsOut_.empty()) {
        ngtcp2_vec v{reinterpret_cast<std::uint8_t*>(datagramsOut_.front().data()), datagramsOut_.front().size()};
        int taken = 0;
        n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf.data(), buf.size(), &taken, 0, 0, &v, 1, nowNs());
        // A packet may be written without room for the datagram; it then stays queued for the next
        // turn. On an error it is dropped, since one that is too large or not permitted would
        // otherwise block the queue for good.
        if (taken || n < 0) datagramsOut_.pop_front();
      } else {
        // With stream -1 and no data, ngtcp2 still writes whatever else is due, such as handshake
        // data, acknowledgements and retransmissions.
        std::int64_t sid = -1;
        ngtcp2_vec v{};
        std::uint32_t flags = 0;
        if (!pieces_.empty()) {
          sid = pieces_.front().id;
          v = {reinterpret_cast<std::uint8_t*>(pieces_.front().data), pieces_.front().len};
          // The flag goes with every part of a final piece; ngtcp2 sets the end of the stream only
          // on the packet that carries the last byte.
          if (pieces_.front().fin) flags = NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        // ngtcp2 leaves -1 here when the packet holds no stream data, which differs from 0, an
        // empty piece accepted for its end mark.
        ngtcp2_ssize taken = -1;
        n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), buf.size(), &taken, flags, sid, &v,
                                      v.len ? 1 : 0, nowNs());
        // The stream's window is used up. The piece stays at the front and is tried again in the
        // next flush, after the pump has read more from the server.
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) break;
        // The stream can take no more data, for instance because the server refused it, so its
        // piece is dropped and the next one gets its turn.
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          pieces_.pop_front();
          continue;
        }
        // A packet usually takes just part of a piece: of 3000 bytes with 1150 taken, the pointer
        // moves on by 1150 and 1850 remain.
        if (taken >= 0 && sid >= 0) {
          pieces_.front().data += taken;
          pieces_.front().len -= static_cast<std::size_t>(taken);
          if (pieces_.front().len == 0) pieces_.pop_front();
        }
      }
      if (n <= 0) break;
      ::send(fd_, buf.data(), static_cast<std::size_t>(n), 0);
    }
    // Tells ngtcp2 when this burst ended, from which it paces the next one.
    ngtcp2_conn_update_pkt_tx_time(conn_, nowNs());
  }

  // The part of one write still to be sent. It does not own its bytes: data points into a string
  // in store_.
  struct Piece {
    std::int64_t id;
    char* data;
    std::size_t len;
    bool fin;
  };
  std::string alpn_;
  int fd_ = -1;
  sockaddr_in local_{}, remote_{};
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  // ngtcp2 keeps pointers into what it sent until it is acknowledged.
  std::list<std::string> store_;
  std::deque<Piece> pieces_;
  std::deque<std::string> datagramsOut_;
};

// Echoes UDP datagrams back to their sender.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] {
      std::array<char, 65536> buf;
      for (;;) {
        pollfd fds[] = {{stop_, POLLIN, 0}, {fd_, POLLIN, 0}};
        // Waiting in poll rather than in recvfrom lets the destructor's write end the thread while
        // no datagram is coming.
        if (::poll(fds, 2, -1) < 0 || fds[0].revents) return;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const long n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) ::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UdpEcho() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(stop_);
  }
  std::uint16_t port = 0;

 private:
  int fd_ = -1;
  int stop_ = -1;
  std::thread thread_;
};

// Where two long byte strings part, short enough to read in a failure.
std::string firstDifference(const std::string& got, const std::string& want) {
  const auto at =
      static_cast<std::size_t>(std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin());
  // The comparison stops at the end of the shorter string, so equal contents are not enough: "abc"
  // against "abcd" gives 3, which is the first size but not the second, and is reported.
  if (at == got.size() && at == want.size()) return "";
  return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) + ", first difference at " +
         std::to_string(at) + ": got \"" + got.substr(at, 40) + "\" want \"" + want.substr(at, 40) + "\"";
}

// The order matters to the test, which replaces entry 2, the authority, to make a request for the
// wrong host.
std::vector<std::pair<std::string, std::string>> authFields(const std::string& password) {
  return {{":method", "POST"},
          {":scheme", "https"},
          {":authority", "hysteria"},
          {":path", "/auth"},
          {"hysteria-auth", password},
          {"hysteria-cc-rx", "12500000"},
          {"hysteria-padding", hy::padding(256, 2047)}};
}

TEST(HysteriaPeer, ServesTcpAndUdpOnlyAfterAuth) {
  hysteria_peer::Server server({});
  ASSERT_EQ(server.ports().size(), 1u);
  loopback::Server echo([](loopback::Conn& conn) {
    std::string data;
    while (conn.readSome(data, 65536)) {
      if (!conn.writeAll(data)) return;
      data.clear();
    }
  });
  UdpEcho udpEcho;
  const std::string tcpTarget = "127.0.0.1:" + std::to_string(echo.port);
  const std::string udpTarget = "127.0.0.1:" + std::to_string(udpEcho.port);

  BareClient client(server.ports()[0]);
  ASSERT_TRUE(client.pumpUntil([&] { return client.handshakeDone; }));

  // Before auth a proxy stream is refused, and so is a datagram.
  const std::int64_t early = client.openStream();
  client.write(early, hy::tcpRequest(tcpTarget, ""));
  client.sendDatagram(hy::encodeUdp({.session = 7, .address = udpTarget, .payload = "early"}));
  ASSERT_TRUE(client.pumpUntil([&] { return client.resets.count(early) > 0; }));
  EXPECT_EQ(client.resets[early], hy::kCloseProtocol);

  // A wrong password and a wrong host are refused; the right request is not.
  auto wrongHost = authFields("secret");
  wrongHost[2].second = "example.com";
  for (const auto& fields : {authFields("wrong"), wrongHost, authFields("secret")}) {
    // All three requests travel on one connection, each on its own stream, so the right password
    // must still work after refusals.
    client.write(client.openStream(), headersFrame(fields), true);
  }
  ASSERT_TRUE(client.pumpUntil([&] { return server.authAccepted() + server.authRefused() == 3; }));
  EXPECT_EQ(server.authAccepted(), 1);
  EXPECT_EQ(server.authRefused(), 2);
  EXPECT_EQ(server.lastClientRx(), "12500000");
  // Checked after the auth requests have been judged, which gives an echo of the early datagram
  // some time to show up if it had been relayed.
  EXPECT_TRUE(client.datagramsIn.empty());

  // TCP: the answer, then a MiB each way in order, then the close in both
  // directions once the client ends its side.
  const std::int64_t tcp = client.openStream();
  std::string payload;
  // Running numbers, "0,1,2,", never repeat a stretch, so a lost or swapped chunk shows up at the
  // place where it happened. The total ends a few bytes past 1 MiB.
  for (int i = 0; payload.size() < (1u << 20); ++i) payload += std::to_string(i) + ",";
  // The first 1000 bytes share a write with the request, so the server has to pass on what follows
  // the request in the same data.
  client.write(tcp, hy::tcpRequest(tcpTarget, hy::padding(64, 511)) + payload.substr(0, 1000));
  client.write(tcp, payload.substr(1000), true);
  ASSERT_TRUE(client.pumpUntil([&] { return client.fins.count(tcp) > 0; }));
  hy::TcpResponse response;
  std::size_t used = 0;
  ASSERT_EQ(hy::parseTcpResponse(client.received[tcp], response, used), Parse::ok);
  EXPECT_TRUE(response.ok);
  EXPECT_EQ(response.message, "Connected");
  EXPECT_EQ(firstDifference(client.received[tcp].substr(used), payload), "");

  // A target that refuses: status 1 with the reason, then the end of the stream.
  const int closedPort = [] {
    // Bound but never listening, then closed, which leaves a port where a TCP connection is
    // refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
  }();
  const std::int64_t refused = client.openStream();
  client.write(refused, hy::tcpRequest("127.0.0.1:" + std::to_string(closedPort), ""));
  ASSERT_TRUE(client.pumpUntil([&] { return client.fins.count(refused) > 0; }));
  ASSERT_EQ(hy::parseTcpResponse(client.received[refused], response, used), Parse::ok);
  EXPECT_FALSE(response.ok);
  EXPECT_FALSE(response.message.empty());

  // UDP: a small message, and one that has to travel in fragments both ways.
  client.sendDatagram(hy::encodeUdp({.session = 1, .address = udpTarget, .payload = "ping"}));
  ASSERT_TRUE(client.pumpUntil([&] { return !client.datagramsIn.empty(); }));
  auto reply = hy::parseUdp(client.datagramsIn.front());
  client.datagramsIn.pop_front();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->session, 1u);
  EXPECT_EQ(reply->address, udpTarget);
  EXPECT_EQ(reply->payload, "ping");

  std::string big(3000, '\0');
  // Byte i is i * 7 modulo 256, so byte 37 is 259 - 256 = 3. As 7 is odd, all 256 values occur,
  // zero bytes included.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  for (auto& d : hy::fragmentUdp(2, 4242, udpTarget, big, 1000)) client.sendDatagram(d);
  hy::Defragger defrag;
  std::optional<hy::UdpMessage> whole;
  int fragments = 0;
  // The predicate does the work itself: each turn of the pump feeds it the datagrams that have
  // arrived, and it stops taking them once the message is whole.
  ASSERT_TRUE(client.pumpUntil([&] {
    while (!whole && !client.datagramsIn.empty()) {
      auto m = hy::parseUdp(client.datagramsIn.front());
      client.datagramsIn.pop_front();
      if (!m) continue;
      ++fragments;
      whole = defrag.feed(std::move(*m));
    }
    return whole.has_value();
  }));
  // More than one shows that the server split its reply as well, rather than sending it in one
  // datagram.
  EXPECT_GT(fragments, 1);
  EXPECT_EQ(whole->session, 2u);
  EXPECT_EQ(whole->payload, big);
}

TEST(HysteriaPeer, RefusesAClientWithoutH3) {
  hysteria_peer::Server server({});
  ASSERT_EQ(server.ports().size(), 1u);
  BareClient client(server.ports()[0], "h2");
  // The server's close ends the pump early; a server that let it through
  // would complete the handshake instead.
  EXPECT_FALSE(client.pumpUntil([&] { return client.handshakeDone; }));
  // Asked separately because the pump can also fail in the very turn in which the handshake
  // completed.
  EXPECT_FALSE(client.handshakeDone);
}

// The program the namespace tests run: "ready" once the given ports are
// bound, the same service on each, and a clean exit on SIGTERM.
TEST(HysteriaPeer, ProgramServesFixedPortsUntilTerminated) {
  if (!haveClient()) GTEST_SKIP() << "gtlsclient (ngtcp2-client) is not installed";
  // Looks next to the running test binary, whatever the working directory is.
  const auto program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "korvid_hysteria_server";
  ASSERT_TRUE(std::filesystem::exists(program)) << program;
  loopback::Certs certs;
  ASSERT_TRUE(certs.makeSelfSigned("DNS:localhost,IP:127.0.0.1"));

  // Ports the kernel just handed out; another process could take one
  // before the program binds it, so a refusal to start gets a fresh pair.
  auto freePort = [] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::uint16_t ports[] = {freePort(), freePort()};
    int out[2];
    // Close-on-exec keeps both pipe ends out of the program. The copy that dup2 puts on its stdout
    // does not inherit the flag and stays open.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      const std::string list = std::to_string(ports[0]) + "," + std::to_string(ports[1]);
      ::execl(program.c_str(), program.c_str(), "127.0.0.1", list.c_str(), "pw", (certs.dir + "/cert.pem").c_str(),
              (certs.dir + "/key.pem").c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its own write end, so a program that exits without printing gives end
    // of file here instead of a read that never returns.
    std::string first;
    char ch = 0;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') first += ch;
    ::close(out[0]);
    // This also covers a program that could not be executed, which exits with 127. The child is
    // reaped before the next attempt picks new ports.
    if (first != "ready") {
      int status = 0;
      ::waitpid(pid, &status, 0);
      continue;
    }
    for (std::uint16_t port : ports) {
      SCOPED_TRACE(port);
      const ClientRun run = gtlsclient("-m POST 127.0.0.1 " + std::to_string(port) + " https://hysteria/auth");
      EXPECT_EQ(run.status, 0) << run.output;
      EXPECT_NE(run.output.find("[:status: 404]"), std::string::npos) << run.output;
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A program killed by the signal would not count as exited, so this holds only if it handles
    // SIGTERM and returns 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return;
  }
  FAIL() << "the program never got its ports";
}

}  // namespace
