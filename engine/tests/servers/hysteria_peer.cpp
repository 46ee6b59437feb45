/*
 * Runs a Hysteria proxy server over QUIC for tests, on one thread that polls the UDP listeners,
 * the proxied TCP sockets and the UDP session sockets. A packet is matched to its connection by
 * connection ID and given to ngtcp2, whose callbacks pass stream bytes to nghttp3 or to a proxied
 * TCP stream, and datagrams to a UDP session. Proxying starts only after the client's HTTP/3 auth
 * request was accepted. Each round of the loop ends by writing packets and dropping dead streams
 * and connections, work that callbacks merely mark because ngtcp2 is still running then. Other
 * threads reach the server through atomics and one mutex.
 */
#include "hysteria_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "proto/hysteria.h"

namespace hysteria_peer {

namespace hy = korvid::engine::proto::hysteria;
using korvid::engine::proto::Parse;

namespace {

// Short-header packets do not carry the length of their connection ID, so `readListener` has to
// decode them with the same length that `accept` gave out.
constexpr std::size_t kCidLength = 16;
// What a client may send on one stream before credit is returned. Together with the 20 MiB for the
// connection, two streams can fill their windows (16 MiB) and a third half of its own.
constexpr std::uint64_t kStreamWindow = 8 * 1024 * 1024;
constexpr std::uint64_t kConnectionWindow = 20 * 1024 * 1024;
// Bytes read from a TCP socket but not yet acknowledged by the client: past
// this the socket waits, which is how backpressure reaches the target.
constexpr std::size_t kMaxUnacked = 4 * 1024 * 1024;
// Replies beyond this are dropped, as UDP allows, so a client that is slow to take them cannot
// make the queue grow without end.
constexpr std::size_t kMaxQueuedDatagrams = 1024;
// Given both to QUIC's transport parameters and to nghttp3, which need to agree on the limit.
constexpr std::uint64_t kMaxStreamsBidi = 256;
constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr ngtcp2_duration kUdpIdle = 60 * NGTCP2_SECONDS;
// Packets and writes handled per socket wakeup, so one busy peer cannot
// starve the others.
constexpr int kBatch = 64;

// Nanoseconds on a clock that never runs backwards, the unit ngtcp2 uses for its timestamps. Idle
// times of UDP sessions are measured with it too.
ngtcp2_tstamp now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void randomBytes(std::uint8_t* out, std::size_t n) {
  gnutls_rnd(GNUTLS_RND_RANDOM, out, n);
}

// Two lowercase digits per byte, high half first: 0xa5 gives 10 and 5, so "a5".
std::string hex(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// A self-signed certificate for both names a loopback client may dial.
bool makeCertificate(std::string& certPem, std::string& keyPem) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool ok = key && cert;
  if (ok) {
    // Version numbers count from 0, so 2 means X.509 v3, the version that allows the extension
    // added below.
    X509_set_version(cert, 2);
    // The mask keeps 31 bits of the clock, so the serial number is never negative.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(now() & 0x7fffffff));
    // Valid from an hour ago, which tolerates a client clock somewhat behind, until two days from
    // now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    // Issuer and subject are the same name and the certificate's own key signs it, which makes it
    // self-signed.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    ok = san && X509_add_ext(cert, san, -1) == 1 && X509_sign(cert, key, EVP_sha256()) > 0;
    X509_EXTENSION_free(san);
  }
  if (ok) {
    BIO* c = BIO_new(BIO_s_mem());
    BIO* k = BIO_new(BIO_s_mem());
    ok = PEM_write_bio_X509(c, cert) == 1 && PEM_write_bio_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    long n = BIO_get_mem_data(c, &p);
    // The pointer refers to the BIO's own memory, so the text is copied before the BIO is freed.
    certPem.assign(p, static_cast<std::size_t>(n));
    n = BIO_get_mem_data(k, &p);
    keyPem.assign(p, static_cast<std::size_t>(n));
    BIO_free(c);
    BIO_free(k);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

// Hashes the DER form of the first certificate in the text, the usual certificate fingerprint: 32
// bytes, so 64 hex digits. Text that does not parse gives an empty string.
std::string pemSha256(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return {};
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  X509_free(cert);
  if (n <= 0) return {};
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(der, static_cast<std::size_t>(n), digest, &len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  return hex(digest, len);
}

// Targets are IP literals, or "localhost" for the loopback tests.
std::optional<sockaddr_storage> resolve(const std::string& address, socklen_t& len) {
  // IPv4 is tried first, then IPv6, both writing into the same zeroed storage. There is no name
  // lookup, which could block the one thread that serves everybody; any other host name gives
  // nullopt and leaves `len` untouched.
  auto hostPort = hy::splitHostPort(address);
  if (!hostPort) return std::nullopt;
  std::string host = hostPort->first == "localhost" ? "127.0.0.1" : hostPort->first;
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(hostPort->second);
    len = sizeof(sockaddr_in);
    return ss;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(hostPort->second);
    len = sizeof(sockaddr_in6);
    return ss;
  }
  return std::nullopt;
}

// The reverse of `resolve`, used to tell the client where a UDP reply came from. A family other
// than AF_INET is read as IPv6.
std::string addressText(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return hy::joinHostPort(text, ntohs(v4->sin_port));
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  return hy::joinHostPort(text, ntohs(v6->sin6_port));
}

std::uint16_t portOf(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
}

// The lowest bit of a QUIC stream ID says who opened it (0: the client) and the next one whether
// it is unidirectional. So 0, 4 and 8 pass, while 2 (client, one way) and 3 (server, one way) do
// not.
bool clientBidi(std::int64_t id) {
  return (id & 3) == 0;
}

struct Listener {
  int fd = -1;
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::uint16_t port = 0;
  // Atomic because `datagramsOn` reads it from another thread while the server counts.
  std::atomic<std::uint64_t> packets{0};
};

// One proxied TCP connection on a QUIC stream.
struct TcpStream {
  std::int64_t id = 0;
  // The request until it parses, then bytes on their way to the socket.
  std::string in;
  // Says which of its two meanings `in` has at the moment.
  bool parsed = false;
  bool failed = false;
  int fd = -1;
  bool connecting = false;
  std::chrono::steady_clock::time_point deadline;
  // The client will send no more. The target is told by a half-close only once `in` has drained.
  bool peerFin = false;
  bool tcpWriteShut = false;
  bool tcpEof = false;
  // Bytes for the client, in chunks that never change once queued: ngtcp2
  // keeps pointers into what it sent until the client acknowledges it.
  std::deque<std::string> out;
  // Offsets count from the start of the stream, with outBase <= outSent <= outEnd. After queuing
  // chunks of 100 and 50 bytes and sending 120, they are 0, 120 and 150; when the first 100 bytes
  // are acknowledged, outBase becomes 100.
  std::uint64_t outBase = 0;  // the stream offset of out.front()
  std::uint64_t outEnd = 0;
  std::uint64_t outSent = 0;
  std::uint64_t outAcked = 0;
  // Two flags, because the wish to end the stream and the FIN actually leaving can be rounds
  // apart.
  bool finQueued = false;
  bool finSent = false;
  // The client's stream window is used up. `moreStreamData` clears it when the client grants more.
  bool blocked = false;
  // ngtcp2 is done with it; it goes at the end of the round, as ngtcp2 may
  // close a stream from inside a call made on its behalf.
  bool closed = false;

  // A FIN still owed counts as something to write even when no bytes are left.
  bool wantsWrite() const { return !closed && !blocked && (outSent < outEnd || (finQueued && !finSent)); }
  // Includes bytes sent but not yet acknowledged, since they have to stay in memory for a resend.
  std::uint64_t buffered() const { return outEnd - outBase; }

  void queue(std::string chunk) {
    outEnd += chunk.size();
    out.push_back(std::move(chunk));
  }

  // The unsent rest of the chunk that holds outSent; `last` when no chunk follows.
  ngtcp2_vec unsent(bool& last) {
    // With chunks of 100 and 50 bytes and outSent at 120, the first chunk is passed over, the
    // second starts at 100, and the result is its last 30 bytes with `last` true. When everything
    // is sent the result is empty, which leaves room for a bare FIN.
    std::uint64_t at = outBase;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (outSent < at + out[i].size()) {
        last = i + 1 == out.size();
        const std::size_t skip = static_cast<std::size_t>(outSent - at);
        return {reinterpret_cast<std::uint8_t*>(out[i].data()) + skip, out[i].size() - skip};
      }
      at += out[i].size();
    }
    last = true;
    return {nullptr, 0};
  }

  // Frees whole chunks only: an acknowledgement up to 120 releases a first chunk of 100 bytes and
  // keeps all of the next, whose memory ngtcp2 may still point into.
  void ack(std::uint64_t end) {
    outAcked = std::max(outAcked, end);
    while (!out.empty() && outBase + out.front().size() <= outAcked) {
      outBase += out.front().size();
      out.pop_front();
    }
  }
};

// One UDP session of a client, keyed by the ID the client chose. It has a socket per address
// family, each opened at the first message that needs it and then kept, so a target sees the same
// source port throughout.
struct UdpSession {
  int fd4 = -1;
  int fd6 = -1;
  hy::Defragger defrag;
  ngtcp2_tstamp lastUse = 0;
};

struct Request {
  std::map<std::string, std::string> headers;
};

}  // namespace

struct Connection;

// Once the thread runs, it alone touches the connections, the ID map and the batch. Of the rest,
// the atomics may be used from anywhere, and `mutex` guards the password and `lastRx`.
struct Server::Impl {
  Options options;
  std::string cert, key, certHash;
  gnutls_certificate_credentials_t credentials = nullptr;
  std::vector<std::unique_ptr<Listener>> listeners;
  // Several IDs lead to the same connection, and each entry owns a share of it, so a connection is
  // destroyed only after all its entries are gone.
  std::map<std::string, std::shared_ptr<Connection>> byCid;
  std::vector<std::shared_ptr<Connection>> connections;
  int wake = -1;
  std::atomic<bool> stopping{false}, forget{false};
  std::thread thread;
  std::atomic<int> accepted{0}, refused{0}, connectionCount{0};
  mutable std::mutex mutex;
  std::string lastRx;

  bool start();
  void run();
  void readListener(Listener& l);
  void accept(Listener& l, const sockaddr_storage& from, socklen_t fromLen, const std::uint8_t* data, std::size_t n);
  void send(const ngtcp2_path& path, const std::uint8_t* data, std::size_t n);
  void flushSends();
  void reap();

  // Packets of one size to one client, waiting to leave together.
  struct Batch {
    int fd = -1;
    sockaddr_storage to{};
    socklen_t toLen = 0;
    std::size_t segment = 0, count = 0;
    std::vector<std::uint8_t> bytes;
  } batch;
};

// One client's QUIC connection with all it carries: the HTTP/3 session, the proxied TCP streams
// and the UDP sessions. It is owned by the server's list and ID map and destroyed when `reap`
// removes it from both.
struct Connection : std::enable_shared_from_this<Connection> {
  Server::Impl* server = nullptr;
  ngtcp2_conn* quic = nullptr;
  gnutls_session_t tls = nullptr;
  nghttp3_conn* h3 = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  // The keys under which this connection stands in `byCid`, kept so that `reap` can remove them
  // all.
  std::set<std::string> cids;
  bool authed = false;
  // Once set, the connection is neither read nor written any more, and the end of the round
  // removes it.
  bool dead = false;
  // A nonzero HTTP/3 error to close with, set by a failing nghttp3 call.
  std::uint64_t h3Error = 0;
  // Client bidi streams not yet known to be HTTP/3 or TCP.
  std::map<std::int64_t, std::string> undecided;
  std::set<std::int64_t> httpStreams;
  std::map<std::int64_t, std::unique_ptr<TcpStream>> tcp;
  std::map<std::int64_t, Request> requests;
  std::map<std::uint32_t, UdpSession> udp;
  // Messages already encoded and cut to size, waiting for `flush`.
  std::deque<std::string> datagrams;
  // Set when `flush` stopped at its limit rather than for lack of work; the loop then polls
  // without waiting.
  bool morePending = false;
  // Stream shutdowns decided inside ngtcp2's callbacks, made once it returns:
  // a reset of both directions, or of the reading one only.
  std::vector<std::pair<std::int64_t, bool>> shutdowns;

  ~Connection() {
    for (auto& [id, s] : tcp) {
      if (s->fd >= 0) ::close(s->fd);
    }
    for (auto& [id, u] : udp) {
      if (u.fd4 >= 0) ::close(u.fd4);
      if (u.fd6 >= 0) ::close(u.fd6);
    }
    // nghttp3 goes first, and the QUIC connection before the TLS session whose handle it holds.
    if (h3) nghttp3_conn_del(h3);
    if (quic) ngtcp2_conn_del(quic);
    if (tls) gnutls_deinit(tls);
  }

  // Gives the client back `n` bytes of both the stream's and the connection's window. It is called
  // when bytes are used up or thrown away, not when they arrive, so unread data holds the client
  // back. Bytes dropped without it would shrink the connection window for good.
  void credit(std::int64_t id, std::size_t n) {
    if (n == 0) return;
    ngtcp2_conn_extend_max_stream_offset(quic, id, n);
    ngtcp2_conn_extend_max_offset(quic, n);
  }

  int feedHttp(std::int64_t id, const std::uint8_t* data, std::size_t n, bool fin) {
    if (!h3) return NGTCP2_ERR_CALLBACK_FAILURE;
    const nghttp3_ssize used = nghttp3_conn_read_stream(h3, id, data, n, fin ? 1 : 0);
    if (used < 0) {
      h3Error = nghttp3_err_infer_quic_app_error_code(static_cast<int>(used));
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // `used` leaves out request body bytes; those are credited from `h3Data`, so nothing is
    // counted twice.
    credit(id, static_cast<std::size_t>(used));
    return 0;
  }

  int onStreamData(std::int64_t id, const std::uint8_t* data, std::size_t n, bool fin) {
    // Streams opened one way carry HTTP/3 control or QPACK data, so they go straight to nghttp3,
    // as do streams already recognised as requests.
    if (!clientBidi(id) || httpStreams.count(id)) return feedHttp(id, data, n, fin);
    if (auto it = tcp.find(id); it != tcp.end() && !it->second->closed) {
      TcpStream& s = *it->second;
      if (s.failed || s.tcpWriteShut) {
        // Nobody will take these bytes, yet they have used up window, so they are credited at once
        // and dropped.
        credit(id, n);
      } else {
        s.in.append(reinterpret_cast<const char*>(data), n);
      }
      if (fin) s.peerFin = true;
      pumpTcp(s);
      return 0;
    }
    std::string& head = undecided[id];
    head.append(reinterpret_cast<const char*>(data), n);
    std::size_t at = 0;
    std::uint64_t type = 0;
    // The leading varint tells a TCP request from HTTP/3 and may be split between packets. The
    // bytes wait in `undecided` until it can be read or the client ends the stream.
    if (hy::readVarint(head, at, type) == Parse::needMore && !fin) return 0;
    std::string first = std::move(head);
    undecided.erase(id);
    if (type == hy::kTcpRequest && at > 0) {
      if (!authed) {
        // Proxying is for authenticated clients only.
        credit(id, first.size());
        shutdowns.emplace_back(id, true);
        return 0;
      }
      auto s = std::make_unique<TcpStream>();
      s->id = id;
      // The request parser is given the stream from its first byte, so the type that was just read
      // stays in front.
      s->in = std::move(first);
      s->peerFin = fin;
      TcpStream& ref = *s;
      tcp[id] = std::move(s);
      pumpTcp(ref);
      return 0;
    }
    // Remembered so that later bytes skip the detection, and what has been collected so far is
    // replayed into nghttp3 in one piece.
    httpStreams.insert(id);
    return feedHttp(id, reinterpret_cast<const std::uint8_t*>(first.data()), first.size(), fin);
  }

  // Opens the socket without blocking the server's thread. The connect either succeeds at once,
  // stays in progress until the loop sees the socket writable or the deadline passes, or fails,
  // and a failure is told to the client in the response.
  void startConnect(TcpStream& s, const std::string& address) {
    socklen_t len = 0;
    auto target = resolve(address, len);
    if (!target) {
      failTcp(s, "unsupported address " + address);
      return;
    }
    s.fd = ::socket(target->ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0) {
      failTcp(s, std::strerror(errno));
      return;
    }
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&*target), len) == 0) {
      connected(s);
    } else if (errno == EINPROGRESS) {
      s.connecting = true;
      s.deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    } else {
      failTcp(s, std::string("dial tcp ") + address + ": " + std::strerror(errno));
    }
  }

  // The response is queued before the socket is read for the first time, so it always precedes the
  // target's bytes on the stream.
  void connected(TcpStream& s) {
    s.connecting = false;
    s.queue(hy::tcpResponse(true, "Connected", hy::padding(128, 1023)));
  }

  // Answers with a refusal and a FIN instead of resetting the stream, so the client gets to read
  // the reason, cut to the protocol's limit. Bytes already received for the target are credited
  // and dropped.
  void failTcp(TcpStream& s, const std::string& message) {
    s.connecting = false;
    s.failed = true;
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    s.queue(hy::tcpResponse(false, message.substr(0, hy::kMaxMessage), hy::padding(128, 1023)));
    s.finQueued = true;
    credit(s.id, s.in.size());
    s.in.clear();
  }

  // Moves what can move without waiting: the request, the client's bytes to
  // the socket, and the half-close the client asked for.
  void pumpTcp(TcpStream& s) {
    if (!s.parsed) {
      std::string address;
      std::size_t used = 0;
      const Parse p = hy::parseTcpRequest(s.in, address, used);
      if (p == Parse::needMore && !s.peerFin) return;
      // A malformed request, or one cut short by the client's FIN, gets no response: both
      // directions are reset by the next `flush`.
      if (p != Parse::ok) {
        credit(s.id, s.in.size());
        s.in.clear();
        s.failed = true;
        shutdowns.emplace_back(s.id, true);
        return;
      }
      s.parsed = true;
      // Only the request itself is credited and removed here. Payload that came in the same packet
      // stays in `in` until the target takes it.
      credit(s.id, used);
      s.in.erase(0, used);
      startConnect(s, address);
    }
    // While the connect is pending the payload waits; `onTcpEvent` comes back here when it is
    // done.
    if (s.failed || s.connecting || s.fd < 0) return;
    while (!s.in.empty()) {
      const long put = ::send(s.fd, s.in.data(), s.in.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      // The socket is full. What is left stays in `in`, and the loop polls for writability as long
      // as `in` is not empty.
      if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (put <= 0) {
        // The target went away: what the client still sends has nowhere to go.
        credit(s.id, s.in.size());
        s.in.clear();
        // Only the reading direction is stopped, so what the target sent before it went away can
        // still reach the client.
        shutdowns.emplace_back(s.id, false);
        s.tcpWriteShut = true;
        break;
      }
      s.in.erase(0, static_cast<std::size_t>(put));
      // Credit follows what the target's socket accepted, so a slow target slows the client down
      // through QUIC's flow control.
      credit(s.id, static_cast<std::size_t>(put));
    }
    // The client's half-close is passed on only after its last byte was written; earlier it would
    // cut off the data still waiting.
    if (s.in.empty() && s.peerFin && !s.tcpWriteShut) {
      ::shutdown(s.fd, SHUT_WR);
      s.tcpWriteShut = true;
    }
  }

  void onTcpEvent(TcpStream& s, short revents) {
    if (s.connecting) {
      // For a non-blocking connect, SO_ERROR holds the outcome once the socket reports an event.
      int error = 0;
      socklen_t len = sizeof error;
      ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &len);
      if (error != 0) {
        failTcp(s, std::string("dial tcp: ") + std::strerror(error));
        return;
      }
      if (!(revents & POLLOUT)) return;
      connected(s);
    }
    pumpTcp(s);
    // A hangup or an error also leads to a read, because `recv` is what delivers the remaining
    // bytes and then the end.
    if ((revents & (POLLIN | POLLHUP | POLLERR)) && !s.tcpEof && s.fd >= 0) {
      char buf[65536];
      // At most 64 reads of 64 KiB each time. The limit on unacknowledged bytes is checked before
      // a read, so it can be passed by less than one buffer.
      for (int i = 0; i < kBatch && s.buffered() < kMaxUnacked; ++i) {
        const long got = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // A read error ends the stream like a normal end of file: the client gets what was read so
        // far and a FIN.
        if (got <= 0) {
          s.tcpEof = true;
          s.finQueued = true;
          break;
        }
        s.queue(std::string(buf, static_cast<std::size_t>(got)));
      }
    }
  }

  void checkConnectDeadline(TcpStream& s) {
    if (s.connecting && std::chrono::steady_clock::now() >= s.deadline) failTcp(s, "dial tcp: i/o timeout");
  }

  void onDatagram(const std::uint8_t* data, std::size_t n) {
    // Datagrams that come before authentication, or with UDP turned off, are ignored without an
    // answer.
    if (!server->options.udp || !authed) return;
    auto message = hy::parseUdp(std::string_view(reinterpret_cast<const char*>(data), n));
    if (!message) return;
    UdpSession& session = udp[message->session];
    // Every fragment counts as use, so a session does not go idle while a large message is still
    // arriving.
    session.lastUse = now();
    // Yields a message only when its last missing fragment is in; until then there is nothing to
    // forward.
    auto whole = session.defrag.feed(std::move(*message));
    if (!whole) return;
    socklen_t len = 0;
    auto target = resolve(whole->address, len);
    if (!target) return;
    int& fd = target->ss_family == AF_INET ? session.fd4 : session.fd6;
    if (fd < 0) fd = ::socket(target->ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ::sendto(fd, whole->payload.data(), whole->payload.size(), 0, reinterpret_cast<sockaddr*>(&*target), len);
  }

  // The most a UDP message may take in one datagram: the client's frame
  // limit and what fits the path once the packet header (its longest
  // connection id and packet number), the AEAD tag and the frame's own type
  // and length are paid for.
  std::size_t datagramRoom() const {
    const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(quic);
    const std::size_t frameHeader = 1 + 8;
    const std::size_t frameLimit = remote && remote->max_datagram_frame_size > frameHeader
                                       ? static_cast<std::size_t>(remote->max_datagram_frame_size) - frameHeader
                                       : 0;
    const std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(quic);
    // With a connection ID of 20 bytes this is 1 + 20 + 4 + 16 + 9 = 50, so a path that carries
    // 1200 bytes leaves 1150 for the message. The frame header counts a type byte and the longest
    // length field, 8 bytes.
    const std::size_t overhead = 1 + NGTCP2_MAX_CIDLEN + 4 + 16 + frameHeader;
    return std::min(frameLimit, path > overhead ? path - overhead : 0);
  }

  void onUdpReply(std::uint32_t id, int fd) {
    char buf[65536];
    for (int i = 0; i < kBatch; ++i) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const long got = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (got < 0) break;
      // A message needs at least one payload byte: an empty datagram cannot travel.
      if (got == 0) continue;
      udp[id].lastUse = now();
      std::uint16_t packetId = 0;
      randomBytes(reinterpret_cast<std::uint8_t*>(&packetId), sizeof packetId);
      // Zero is never used as the packet ID of a reply.
      if (packetId == 0) packetId = 1;
      // Fault injection: fragments of messages that never become complete go ahead of the real
      // reply. Each has its own packet ID and claims to be one of 255 parts. They stop at half the
      // queue, 512 entries, so the real reply still finds room.
      for (int f = 0; f < server->options.udpFloodFragments && datagrams.size() < kMaxQueuedDatagrams / 2; ++f) {
        hy::UdpMessage junk;
        junk.session = id;
        junk.packet = static_cast<std::uint16_t>(packetId + 1 + f);
        junk.fragment = static_cast<std::uint8_t>(f % 254);
        junk.count = 255;
        junk.address = addressText(from);
        junk.payload = std::string(std::min<std::size_t>(1000, datagramRoom() / 2), 'j');
        datagrams.push_back(hy::encodeUdp(junk));
      }
      for (auto& d : hy::fragmentUdp(id, packetId, addressText(from),
                                     std::string_view(buf, static_cast<std::size_t>(got)), datagramRoom())) {
        // When the queue is full the remaining fragments are dropped, and with them the message as
        // a whole.
        if (datagrams.size() < kMaxQueuedDatagrams) datagrams.push_back(std::move(d));
      }
    }
  }

  // Closes sessions that have carried nothing in either direction for a minute. A later message
  // with the same ID simply starts a new one.
  void reapUdp() {
    const ngtcp2_tstamp t = now();
    for (auto it = udp.begin(); it != udp.end();) {
      if (t - it->second.lastUse > kUdpIdle) {
        if (it->second.fd4 >= 0) ::close(it->second.fd4);
        if (it->second.fd6 >= 0) ::close(it->second.fd6);
        it = udp.erase(it);
      } else {
        ++it;
      }
    }
  }

  void respond(std::int64_t id) {
    auto& h = requests[id].headers;
    // A header that is missing reads as an empty string.
    auto header = [&h](const std::string& name) -> std::string {
      auto it = h.find(name);
      return it == h.end() ? std::string() : it->second;
    };
    // HTTP/3 lets a client name the host in either place; `:authority` wins when both are there.
    const std::string authority = h.count(":authority") ? header(":authority") : header("host");
    if (h.count("hysteria-cc-rx")) {
      std::lock_guard lock(server->mutex);
      server->lastRx = header("hysteria-cc-rx");
    }
    std::string password;
    {
      // Copied under the lock because `setPassword` may change it from another thread at any time.
      std::lock_guard lock(server->mutex);
      password = server->options.password;
    }
    // Everything has to match: method, path, host and password. Any other request gets a plain 404
    // and counts as refused, but the connection stays open, so the client may try again.
    const bool ok = header(":method") == "POST" && header(":path") == "/auth" && authority == "hysteria" &&
                    h.count("hysteria-auth") && header("hysteria-auth") == password;
    std::vector<std::pair<std::string, std::string>> fields;
    if (ok) {
      authed = true;
      ++server->accepted;
      fields = {{":status", std::to_string(hy::kAuthOk)},
                {"hysteria-udp", server->options.udp ? "true" : "false"},
                {"hysteria-cc-rx", "auto"},
                {"hysteria-padding", hy::padding(256, 2047)}};
      // Fault injection: each extra header adds 1000 bytes of value, to make the response as large
      // as a test wants.
      for (int i = 0; i < server->options.authFloodHeaders; ++i)
        fields.emplace_back("hysteria-flood-" + std::to_string(i), std::string(1000, 'f'));
    } else {
      ++server->refused;
      fields = {{":status", "404"}};
    }
    std::vector<nghttp3_nv> nva;
    for (auto& [name, value] : fields) {
      // The entries point into `fields`. Without a no-copy flag nghttp3 makes its own copies on
      // submission, so the local strings may go when this function returns.
      nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                     name.size(), value.size(), NGHTTP3_NV_FLAG_NONE});
    }
    // Without a data reader the response has no body, and the stream ends after the headers.
    nghttp3_conn_submit_response(h3, id, nva.data(), nva.size(), nullptr);
    requests.erase(id);
  }

  bool startHttp();
  void flush();
  void closeWith(ngtcp2_connection_close_error& error);
};

namespace {

Connection& self(void* user) {
  return *static_cast<Connection*>(user);
}

// The TLS library's callbacks get only the session; ngtcp2 stores a reference in it and comes
// through here to find the connection.
ngtcp2_conn* connOf(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Connection*>(ref->user_data)->quic;
}

// What ngtcp2 and nghttp3 call while they process a packet or a write. A nonzero result fails the
// connection, so outcomes that concern a single stream are recorded there and 0 is returned.
struct Callbacks {
  static void rand(std::uint8_t* dest, std::size_t n, const ngtcp2_rand_ctx*) { randomBytes(dest, n); }

  static int newCid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* user) {
    Connection& c = self(user);
    cid->datalen = len;
    randomBytes(cid->data, len);
    randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    std::string key(reinterpret_cast<const char*>(cid->data), len);
    c.cids.insert(key);
    // The new ID has to lead to this connection before the client learns of it, since the client
    // may switch to it at any time.
    c.server->byCid[key] = c.shared_from_this();
    return 0;
  }

  static int removeCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    Connection& c = self(user);
    std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
    c.cids.erase(key);
    c.server->byCid.erase(key);
    return 0;
  }

  static int handshakeDone(ngtcp2_conn*, void* user) {
    Connection& c = self(user);
    gnutls_datum_t alpn{};
    // The protocol has to be exactly "h3". A mismatch fails the callback, which `readListener`
    // turns into a TLS alert. HTTP/3 starts here, so `h3` is null until the handshake is complete.
    if (gnutls_alpn_get_selected_protocol(c.tls, &alpn) != 0 || alpn.size != 2 ||
        std::memcmp(alpn.data, "h3", 2) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return c.startHttp() ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }

  static int streamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t n, void* user, void*) {
    return self(user).onStreamData(id, data, n, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  }

  static int acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t n, void* user, void*) {
    Connection& c = self(user);
    if (auto it = c.tcp.find(id); it != c.tcp.end()) {
      // A TCP stream wants the absolute end of the acknowledged range, offset plus length, while
      // nghttp3 below counts only the newly acknowledged bytes.
      it->second->ack(offset + n);
      return 0;
    }
    if (c.h3 && nghttp3_conn_add_ack_offset(c.h3, id, n) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }

  static int streamClose(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user,
                         void*) {
    Connection& c = self(user);
    if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
    if (auto it = c.tcp.find(id); it != c.tcp.end()) {
      if (it->second->fd >= 0) ::close(it->second->fd);
      it->second->fd = -1;
      // The socket is closed now, but the object stays until the end of the round, because `flush`
      // may be holding a pointer to it further up the call stack.
      it->second->closed = true;
    } else if (c.h3) {
      const int rv = nghttp3_conn_close_stream(c.h3, id, code);
      // nghttp3 may never have seen the stream, for example when it closed while still undecided,
      // so not finding it is no error.
      if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c.undecided.erase(id);
    c.httpStreams.erase(id);
    c.requests.erase(id);
    // Streams the client opened come back to it as credit.
    if (!(id & 1)) {
      // Stream 4 has neither low bit set and returns one bidirectional stream; stream 2 has the
      // second bit set and returns a unidirectional one.
      if (id & 2) {
        ngtcp2_conn_extend_max_streams_uni(conn, 1);
      } else {
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      }
    }
    return 0;
  }

  static int streamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user, void*) {
    Connection& c = self(user);
    if (auto it = c.tcp.find(id); it != c.tcp.end()) {
      TcpStream& s = *it->second;
      s.in.clear();
      s.peerFin = true;
      // While the connect is pending the half-close cannot be sent yet; `peerFin` makes `pumpTcp`
      // send it after the connection is up.
      if (s.fd >= 0 && !s.tcpWriteShut && !s.connecting) {
        ::shutdown(s.fd, SHUT_WR);
        s.tcpWriteShut = true;
      }
      return 0;
    }
    if (c.h3 && nghttp3_conn_shutdown_stream_read(c.h3, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }

  // A client closes a proxied stream with STOP_SENDING and FIN: that ends
  // our direction too (ngtcp2 answers with the reset itself).
  static int stopSending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
    Connection& c = self(user);
    if (auto it = c.tcp.find(id); it != c.tcp.end()) {
      TcpStream& s = *it->second;
      // The client wants nothing more, so everything queued is marked as sent together with the
      // FIN. `wantsWrite` is then false and the loop stops reading from the target.
      s.outSent = s.outEnd;
      s.finQueued = s.finSent = true;
      if (s.fd >= 0 && !s.connecting) ::shutdown(s.fd, SHUT_RD);
      s.tcpEof = true;
      return 0;
    }
    if (c.h3 && nghttp3_conn_shutdown_stream_read(c.h3, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }

  static int moreStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
    Connection& c = self(user);
    if (auto it = c.tcp.find(id); it != c.tcp.end()) {
      it->second->blocked = false;
    } else if (c.h3 && nghttp3_conn_unblock_stream(c.h3, id) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int moreRemoteBidi(ngtcp2_conn*, std::uint64_t max, void* user) {
    Connection& c = self(user);
    if (c.h3) nghttp3_conn_set_max_client_streams_bidi(c.h3, max);
    return 0;
  }

  static int datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t n, void* user) {
    self(user).onDatagram(data, n);
    return 0;
  }

  // nghttp3's side.
  static int h3Acked(nghttp3_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; }

  // Bytes nghttp3 had to hold back, while a stream waited for QPACK state, are credited when it
  // finally processes them.
  static int h3Consume(nghttp3_conn*, std::int64_t id, std::size_t n, void* user, void*) {
    self(user).credit(id, n);
    return 0;
  }

  static int h3Data(nghttp3_conn*, std::int64_t id, const std::uint8_t*, std::size_t n, void* user, void*) {
    // A request body means nothing here; it is read and thrown away.
    self(user).credit(id, n);
    return 0;
  }

  static int h3Header(nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                      std::uint8_t, void* user, void*) {
    const nghttp3_vec n = nghttp3_rcbuf_get_buf(name);
    const nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
    // The buffers belong to nghttp3 and no reference is taken, so name and value are copied. A
    // repeated header name keeps its last value.
    self(user).requests[id].headers[std::string(reinterpret_cast<const char*>(n.base), n.len)] =
        std::string(reinterpret_cast<const char*>(v.base), v.len);
    return 0;
  }

  // Answered once the headers are in, body or not, as an HTTP server's
  // handler runs.
  static int h3EndHeaders(nghttp3_conn*, std::int64_t id, int, void* user, void*) {
    self(user).respond(id);
    return 0;
  }

  static int h3StopSending(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
    ngtcp2_conn_shutdown_stream_read(self(user).quic, id, code);
    return 0;
  }

  static int h3Reset(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
    ngtcp2_conn_shutdown_stream_write(self(user).quic, id, code);
    return 0;
  }
};

}  // namespace

// Creates the HTTP/3 session and the three one-way streams a server needs: control, QPACK encoder
// and QPACK decoder. False, for instance when the client allows too few streams, fails the
// handshake.
bool Connection::startHttp() {
  nghttp3_callbacks cb{};
  cb.acked_stream_data = Callbacks::h3Acked;
  cb.deferred_consume = Callbacks::h3Consume;
  cb.recv_data = Callbacks::h3Data;
  cb.recv_header = Callbacks::h3Header;
  cb.end_headers = Callbacks::h3EndHeaders;
  cb.stop_sending = Callbacks::h3StopSending;
  cb.reset_stream = Callbacks::h3Reset;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  if (nghttp3_conn_server_new(&h3, &cb, &settings, nghttp3_mem_default(), this) != 0) return false;
  nghttp3_conn_set_max_client_streams_bidi(h3, kMaxStreamsBidi);
  std::int64_t control = -1, encoder = -1, decoder = -1;
  return ngtcp2_conn_open_uni_stream(quic, &control, nullptr) == 0 &&
         ngtcp2_conn_open_uni_stream(quic, &encoder, nullptr) == 0 &&
         ngtcp2_conn_open_uni_stream(quic, &decoder, nullptr) == 0 &&
         nghttp3_conn_bind_control_stream(h3, control) == 0 &&
         nghttp3_conn_bind_qpack_streams(h3, encoder, decoder) == 0;
}

// Tells the client why with a single packet and marks the connection for removal. If it is already
// closing or draining, no further packet is written.
void Connection::closeWith(ngtcp2_connection_close_error& error) {
  dead = true;
  if (ngtcp2_conn_is_in_closing_period(quic) || ngtcp2_conn_is_in_draining_period(quic)) return;
  std::array<std::uint8_t, 1500> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(quic, &ps.path, &pi, buf.data(), buf.size(), &error, now());
  if (n > 0) server->send(ps.path, buf.data(), static_cast<std::size_t>(n));
}

// Writes packets until ngtcp2 has nothing more or congestion stops it:
// datagrams first, then HTTP/3, then the proxied streams.
void Connection::flush() {
  if (dead) return;
  // The list is taken out first, because a shutdown can run callbacks that add to it; new entries
  // wait for the next call.
  for (auto [id, both] : std::exchange(shutdowns, {})) {
    if (both) {
      ngtcp2_conn_shutdown_stream(quic, id, hy::kCloseProtocol);
    } else {
      ngtcp2_conn_shutdown_stream_read(quic, id, 0);
    }
  }
  std::array<std::uint8_t, 65536> buf;
  const ngtcp2_tstamp ts = now();
  // Streams that could not make progress in this call. Without it the search below would pick the
  // same one again and again.
  std::set<std::int64_t> tried;
  bool datagramWaits = false;
  morePending = false;
  for (int packets = 0;; ++packets) {
    // At 256 turns the other connections get their chance, and the flag brings the loop back here
    // without sleeping.
    if (packets == 4 * kBatch) {
      morePending = true;
      break;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = 0;
    if (!datagrams.empty() && !datagramWaits) {
      ngtcp2_vec v{reinterpret_cast<std::uint8_t*>(datagrams.front().data()), datagrams.front().size()};
      int taken = 0;
      n = ngtcp2_conn_writev_datagram(quic, &ps.path, &pi, buf.data(), buf.size(), &taken, 0, 0, &v, 1, ts);
      // The client does not accept datagrams, or this one is too large for it. It can never be
      // sent, so it is dropped and the next one is tried.
      if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
        datagrams.pop_front();
        continue;
      }
      if (n < 0) {
        ngtcp2_connection_close_error error;
        ngtcp2_connection_close_error_set_transport_error_liberr(&error, static_cast<int>(n), nullptr, 0);
        closeWith(error);
        return;
      }
      if (taken) {
        datagrams.pop_front();
      } else {
        // A packet was written but the datagram did not fit, so datagrams rest for the remainder
        // of this call and streams get their turn.
        datagramWaits = true;
      }
      if (n == 0) break;
      server->send(ps.path, buf.data(), static_cast<std::size_t>(n));
      continue;
    }
    std::int64_t sid = -1;
    int fin = 0;
    std::array<nghttp3_vec, 16> hv{};
    ngtcp2_vec tv{};
    const ngtcp2_vec* vec = nullptr;
    std::size_t count = 0;
    TcpStream* stream = nullptr;
    if (h3) {
      const nghttp3_ssize got = nghttp3_conn_writev_stream(h3, &sid, &fin, hv.data(), hv.size());
      if (got < 0) {
        ngtcp2_connection_close_error error;
        ngtcp2_connection_close_error_set_application_error(
            &error, nghttp3_err_infer_quic_app_error_code(static_cast<int>(got)), nullptr, 0);
        closeWith(error);
        return;
      }
      // Both libraries define their vector as a pointer and a length in the same layout, so the
      // array is handed over without copying.
      vec = reinterpret_cast<const ngtcp2_vec*>(hv.data());
      count = static_cast<std::size_t>(got);
    }
    // HTTP/3 has nothing to send, so the first TCP stream by ID that wants to write gets this
    // packet.
    if (sid < 0) {
      for (auto& [id, s] : tcp) {
        if (s->wantsWrite() && !tried.count(id)) {
          stream = s.get();
          break;
        }
      }
      if (stream) {
        sid = stream->id;
        bool last = true;
        tv = stream->unsent(last);
        vec = &tv;
        count = tv.len ? 1 : 0;
        // The FIN is offered only with the last chunk; set earlier, it would end the stream before
        // the chunks that follow.
        fin = stream->finQueued && last ? 1 : 0;
      }
    }
    ngtcp2_ssize taken = -1;
    const std::uint32_t flags = fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE;
    // With no stream chosen, `sid` is -1 and the call still writes whatever else is due, such as
    // acknowledgements and handshake data.
    n = ngtcp2_conn_writev_stream(quic, &ps.path, &pi, buf.data(), buf.size(), &taken, flags, sid, vec, count, ts);
    // The write may have closed the stream.
    if (stream) {
      // Looked up again rather than trusting the old pointer, because `streamClose` may have run
      // inside the call. If it did, the packet is still sent, but the stream's counters are left
      // alone.
      auto it = tcp.find(sid);
      stream = it == tcp.end() || it->second->closed ? nullptr : it->second.get();
      if (!stream) {
        tried.insert(sid);
        if (n > 0) server->send(ps.path, buf.data(), static_cast<std::size_t>(n));
        if (n == 0) break;
        continue;
      }
    }
    if (n < 0) {
      // Only this stream's window is exhausted. It is set aside until the client grants more, and
      // the others go on.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        if (stream) {
          stream->blocked = true;
        } else {
          nghttp3_conn_block_stream(h3, sid);
        }
        continue;
      }
      // The sending side is gone already. Marking everything as sent keeps the stream from being
      // chosen again.
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (stream) {
          tried.insert(sid);
          stream->finSent = true;
          stream->outSent = stream->outEnd;
        } else {
          nghttp3_conn_shutdown_stream_write(h3, sid);
        }
        continue;
      }
      ngtcp2_connection_close_error error;
      ngtcp2_connection_close_error_set_transport_error_liberr(&error, static_cast<int>(n), nullptr, 0);
      closeWith(error);
      return;
    }
    if (taken >= 0 && sid >= 0) {
      if (stream) {
        stream->outSent += static_cast<std::uint64_t>(taken);
        // ngtcp2 may take only part of the chunk, and then the FIN has not gone out. With 30 bytes
        // left and 10 taken, outSent is still 20 short of outEnd and the FIN is offered again
        // later.
        if (fin && stream->outSent == stream->outEnd) stream->finSent = true;
      } else if (nghttp3_conn_add_write_offset(h3, sid, static_cast<std::size_t>(taken)) != 0) {
        ngtcp2_connection_close_error error;
        ngtcp2_connection_close_error_set_application_error(&error, NGHTTP3_H3_INTERNAL_ERROR, nullptr, 0);
        closeWith(error);
        return;
      }
    } else if (stream) {
      // Nothing of it fit this packet; try the others before coming back.
      tried.insert(sid);
    }
    // Nothing written means that ngtcp2 has no more to send or that congestion control holds it
    // back; its timer or an acknowledgement starts things again.
    if (n == 0) break;
    server->send(ps.path, buf.data(), static_cast<std::size_t>(n));
  }
  // Lets ngtcp2 pace the next burst. It moves the expiry time that the loop uses as its poll
  // timeout.
  ngtcp2_conn_update_pkt_tx_time(quic, ts);
}

// Prepares certificate, credentials, sockets and wake-up descriptor before any thread exists. On
// false the sockets opened so far remain in `listeners`, and the constructor closes them.
bool Server::Impl::start() {
  if (options.certPem.empty()) {
    if (!makeCertificate(cert, key)) return false;
  } else {
    cert = options.certPem;
    key = options.keyPem;
  }
  certHash = pemSha256(cert);
  if (gnutls_certificate_allocate_credentials(&credentials) != 0) return false;
  const gnutls_datum_t c{reinterpret_cast<unsigned char*>(cert.data()), static_cast<unsigned>(cert.size())};
  const gnutls_datum_t k{reinterpret_cast<unsigned char*>(key.data()), static_cast<unsigned>(key.size())};
  if (gnutls_certificate_set_x509_key_mem(credentials, &c, &k, GNUTLS_X509_FMT_PEM) != 0) return false;

  std::vector<std::uint16_t> wanted = options.fixedPorts;
  // Fixed ports take precedence over a count. Otherwise the list holds that many zeros, at least
  // one, and the kernel picks each port.
  if (wanted.empty()) wanted.assign(static_cast<std::size_t>(std::max(options.ports, 1)), 0);
  for (std::uint16_t port : wanted) {
    auto l = std::make_unique<Listener>();
    auto* v4 = reinterpret_cast<sockaddr_in*>(&l->addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&l->addr);
    if (::inet_pton(AF_INET, options.listen.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      l->len = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, options.listen.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      l->len = sizeof(sockaddr_in6);
    } else {
      return false;
    }
    l->fd = ::socket(l->addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (l->fd < 0 || ::bind(l->fd, reinterpret_cast<sockaddr*>(&l->addr), l->len) != 0) {
      // This socket is not in `listeners` yet, so the constructor's cleanup would miss it.
      if (l->fd >= 0) ::close(l->fd);
      return false;
    }
    ::getsockname(l->fd, reinterpret_cast<sockaddr*>(&l->addr), &l->len);
    // Read back after binding, which is how a port picked by the kernel becomes known.
    l->port = portOf(reinterpret_cast<sockaddr*>(&l->addr));
    listeners.push_back(std::move(l));
  }
  wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return wake >= 0;
}

void Server::Impl::send(const ngtcp2_path& path, const std::uint8_t* data, std::size_t n) {
  // A client may talk to any of the listening ports, and the answer has to leave from the one its
  // path uses, or the client would not recognise it.
  const std::uint16_t local = portOf(path.local.addr);
  Listener* l = nullptr;
  for (auto& each : listeners) {
    if (each->port == local) l = each.get();
  }
  if (!l) return;
  if (!options.gso) {
    // A full socket buffer loses the packet, as a network would; QUIC resends.
    ::sendto(l->fd, data, n, MSG_DONTWAIT, path.remote.addr, path.remote.addrlen);
    return;
  }
  // A batch takes packets of its first packet's size, and one smaller packet last.
  const bool sameWay = batch.fd == l->fd && batch.toLen == path.remote.addrlen &&
                       std::memcmp(&batch.to, path.remote.addr, batch.toLen) == 0;
  // What is waiting goes out first when the new packet has another destination, is larger than the
  // batch's segment, or would exceed 64 packets or 65000 bytes, which keeps the whole buffer
  // within one UDP send.
  if (batch.count > 0 && (!sameWay || n > batch.segment || batch.count == 64 || batch.bytes.size() + n > 65000)) {
    flushSends();
  }
  if (batch.count == 0) {
    batch.fd = l->fd;
    batch.toLen = path.remote.addrlen;
    std::memcpy(&batch.to, path.remote.addr, batch.toLen);
    batch.segment = n;
  }
  batch.bytes.insert(batch.bytes.end(), data, data + n);
  ++batch.count;
  // Only the last segment may be shorter. After two packets of 1200 bytes, one of 700 completes
  // the batch and sends it at once, since anything added behind it would be cut in the wrong
  // place.
  if (n < batch.segment) flushSends();
}

void Server::Impl::flushSends() {
  if (batch.count == 0) return;
  iovec iov{batch.bytes.data(), batch.bytes.size()};
  msghdr msg{};
  msg.msg_name = &batch.to;
  msg.msg_namelen = batch.toLen;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  // A single packet needs no segment size and is sent as an ordinary datagram.
  if (batch.count > 1) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto segment = static_cast<std::uint16_t>(batch.segment);
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
  }
  // A full socket buffer loses the packets, as a network would; QUIC resends.
  if (::sendmsg(batch.fd, &msg, MSG_DONTWAIT) < 0 && batch.count > 1 && errno != EAGAIN && errno != ENOBUFS) {
    // No segmentation offload here: one packet at a time.
    for (std::size_t at = 0; at < batch.bytes.size(); at += batch.segment) {
      ::sendto(batch.fd, batch.bytes.data() + at, std::min(batch.segment, batch.bytes.size() - at), MSG_DONTWAIT,
               reinterpret_cast<sockaddr*>(&batch.to), batch.toLen);
    }
  }
  batch.count = 0;
  batch.bytes.clear();
}

// Sets up a connection for a client's first packet and registers it; the caller then feeds it that
// packet. Any failure before the registration returns early, and the half-built connection is
// destroyed with its only pointer.
void Server::Impl::accept(Listener& l, const sockaddr_storage& from, socklen_t fromLen, const std::uint8_t* data,
                          std::size_t n) {
  ngtcp2_pkt_hd hd;
  // Anything that cannot open a connection, such as a late packet of one already forgotten, is
  // dropped without an answer.
  if (ngtcp2_accept(&hd, data, n) != 0) return;
  auto c = std::make_shared<Connection>();
  c->server = this;
  ngtcp2_callbacks cb{};
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = Callbacks::rand;
  cb.get_new_connection_id = Callbacks::newCid;
  cb.remove_connection_id = Callbacks::removeCid;
  cb.handshake_completed = Callbacks::handshakeDone;
  cb.recv_stream_data = Callbacks::streamData;
  cb.acked_stream_data_offset = Callbacks::acked;
  cb.stream_close = Callbacks::streamClose;
  cb.stream_reset = Callbacks::streamReset;
  cb.stream_stop_sending = Callbacks::stopSending;
  cb.extend_max_stream_data = Callbacks::moreStreamData;
  cb.extend_max_remote_streams_bidi = Callbacks::moreRemoteBidi;
  cb.recv_datagram = Callbacks::datagram;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  settings.cc_algo = NGTCP2_CC_ALGO_BBR;
  // ngtcp2 may enlarge the windows by itself up to these limits, twice the initial sizes: 16 MiB
  // per stream and 40 MiB per connection.
  settings.max_stream_window = 2 * kStreamWindow;
  settings.max_window = 2 * kConnectionWindow;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnectionWindow;
  params.initial_max_streams_bidi = kMaxStreamsBidi;
  params.initial_max_streams_uni = 16;
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;
  params.max_datagram_frame_size = 65535;
  params.disable_active_migration = options.disableMigration ? 1 : 0;
  // The client compares this with the ID it sent its first packet to and gives up if they differ.
  params.original_dcid = hd.dcid;

  ngtcp2_cid scid;
  scid.datalen = kCidLength;
  randomBytes(scid.data, scid.datalen);
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&l.addr), l.len},
                   {reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(&from)), fromLen},
                   nullptr};
  if (ngtcp2_conn_server_new(&c->quic, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, c.get()) !=
      0) {
    return;
  }
  // TLS 1.3 only, as QUIC requires, and without the middlebox compatibility mode, which QUIC does
  // not use.
  static const char* priority =
      "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
      "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";
  gnutls_datum_t h3{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  if (gnutls_init(&c->tls, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
      gnutls_priority_set_direct(c->tls, priority, nullptr) != 0 ||
      ngtcp2_crypto_gnutls_configure_server_session(c->tls) != 0 ||
      gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, credentials) != 0 ||
      gnutls_alpn_set_protocols(c->tls, &h3, 1, GNUTLS_ALPN_MANDATORY) != 0) {
    return;
  }
  c->ref = {connOf, c.get()};
  // The TLS callbacks find the connection through this pointer, so it has to be set before the
  // first packet is processed.
  gnutls_session_set_ptr(c->tls, &c->ref);
  ngtcp2_conn_set_tls_native_handle(c->quic, c->tls);

  // Until the client has seen the server's own ID it keeps using the one it made up. Registering
  // both lets a repeated first packet find this connection instead of opening another.
  for (const ngtcp2_cid* id : {&scid, &hd.dcid}) {
    std::string k(reinterpret_cast<const char*>(id->data), id->datalen);
    c->cids.insert(k);
    byCid[k] = c;
  }
  connections.push_back(c);
  ++connectionCount;
}

void Server::Impl::readListener(Listener& l) {
  // Handled here, on the server's thread, when the next packet arrives. The connections are marked
  // dead without a closing packet, so the clients are not told.
  if (forget.exchange(false)) {
    for (auto& c : connections) c->dead = true;
  }
  std::array<std::uint8_t, 65536> buf;
  for (int i = 0; i < kBatch; ++i) {
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    const long got =
        ::recvfrom(l.fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (got < 0) return;
    ++l.packets;
    const std::size_t n = static_cast<std::size_t>(got);
    ngtcp2_version_cid vc;
    // Reads just enough of the header to find the connection IDs, without decrypting anything.
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, buf.data(), n, kCidLength);
    // The client speaks a version not supported here, so it is told the one that is. No state is
    // kept for it.
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
      std::array<std::uint8_t, 1500> out;
      const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
      std::uint8_t unused = 0;
      // The bits of the first byte that carry no meaning are filled at random.
      randomBytes(&unused, 1);
      const ngtcp2_ssize w = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, vc.scid, vc.scidlen,
                                                                  vc.dcid, vc.dcidlen, versions, 1);
      if (w > 0) {
        ::sendto(l.fd, out.data(), static_cast<std::size_t>(w), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                 fromLen);
      }
      continue;
    }
    if (rv != 0) continue;
    std::shared_ptr<Connection> c;
    if (auto it = byCid.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen)); it != byCid.end()) {
      c = it->second;
    } else {
      accept(l, from, fromLen, buf.data(), n);
      // Looked up again because `accept` returns nothing: if it registered a connection, this same
      // packet is processed by it, otherwise the packet is dropped.
      if (auto found = byCid.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
          found != byCid.end()) {
        c = found->second;
      }
    }
    if (!c || c->dead) continue;
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&l.addr), l.len},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&from), fromLen},
                     nullptr};
    ngtcp2_pkt_info pi{};
    const int read = ngtcp2_conn_read_pkt(c->quic, &path, &pi, buf.data(), n, now());
    if (read == 0) continue;
    // The client has closed the connection, or ngtcp2 wants it dropped silently; either way no
    // closing packet is sent.
    if (read == NGTCP2_ERR_DRAINING || read == NGTCP2_ERR_DROP_CONN) {
      c->dead = true;
      continue;
    }
    if (read == NGTCP2_ERR_RETRY) continue;
    ngtcp2_connection_close_error error;
    // Checked first, because ngtcp2 only reports that a callback failed, while `h3Error` has the
    // actual HTTP/3 reason.
    if (c->h3Error) {
      ngtcp2_connection_close_error_set_application_error(&error, c->h3Error, nullptr, 0);
    } else if (read == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, ngtcp2_conn_get_tls_alert(c->quic), nullptr,
                                                                  0);
    } else if (!ngtcp2_conn_get_handshake_completed(c->quic) && read == NGTCP2_ERR_CALLBACK_FAILURE) {
      // The only callback that fails during the handshake is the ALPN check.
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, 120, nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&error, read, nullptr, 0);
    }
    c->closeWith(error);
  }
}

void Server::Impl::reap() {
  for (auto it = connections.begin(); it != connections.end();) {
    if ((*it)->dead) {
      // The ID map holds shared pointers as well, so all entries have to go for the connection to
      // be destroyed.
      for (const auto& k : (*it)->cids) byCid.erase(k);
      it = connections.erase(it);
    } else {
      ++it;
    }
  }
}

// Each round builds the poll list, waits, runs the handlers of ready descriptors, then handles
// timers, writes packets and removes what is finished. `fds` and `handlers` are filled in step:
// entry i of one belongs to entry i of the other.
void Server::Impl::run() {
  std::vector<pollfd> fds;
  std::vector<std::function<void(short)>> handlers;
  while (!stopping) {
    fds.clear();
    handlers.clear();
    fds.push_back({wake, POLLIN, 0});
    handlers.emplace_back([](short) {});
    for (auto& l : listeners) {
      fds.push_back({l->fd, POLLIN, 0});
      Listener* lp = l.get();
      handlers.emplace_back([this, lp](short) { readListener(*lp); });
    }
    ngtcp2_tstamp next = UINT64_MAX;
    bool immediate = false;
    for (auto& c : connections) {
      next = std::min(next, ngtcp2_conn_get_expiry(c->quic));
      immediate = immediate || c->morePending;
      for (auto& [id, s] : c->tcp) {
        if (s->fd < 0 || s->closed) continue;
        short events = 0;
        // Writability is asked for only while a connect is pending or bytes are waiting; a
        // connected socket is nearly always writable and would keep the loop spinning.
        if (s->connecting || !s->in.empty()) events |= POLLOUT;
        // Reading stops while 4 MiB are unacknowledged. The kernel's buffer then fills and TCP
        // slows the target down.
        if (!s->connecting && !s->tcpEof && s->buffered() < kMaxUnacked) events |= POLLIN;
        if (events == 0) continue;
        fds.push_back({s->fd, events, 0});
        // An earlier handler in the same round may have ended the stream or the connection, so the
        // handler keeps a weak pointer and an ID and looks both up again.
        std::weak_ptr<Connection> weak = c;
        const std::int64_t sid = id;
        handlers.emplace_back([weak, sid](short revents) {
          auto conn = weak.lock();
          if (!conn || conn->dead) return;
          if (auto it = conn->tcp.find(sid); it != conn->tcp.end() && !it->second->closed) {
            conn->onTcpEvent(*it->second, revents);
          }
        });
      }
      for (auto& [id, u] : c->udp) {
        for (int fd : {u.fd4, u.fd6}) {
          if (fd < 0) continue;
          fds.push_back({fd, POLLIN, 0});
          std::weak_ptr<Connection> weak = c;
          const std::uint32_t session = id;
          handlers.emplace_back([weak, session, fd](short) {
            if (auto conn = weak.lock(); conn && !conn->dead) conn->onUdpReply(session, fd);
          });
        }
      }
    }
    // A second at most between rounds, for connect deadlines and idle UDP sessions.
    int timeout = 1000;
    const ngtcp2_tstamp t = now();
    if (immediate) {
      timeout = 0;
    } else if (next != UINT64_MAX) {
      // Rounded up to whole milliseconds: 1.2 ms becomes (1200000 + 999999) / 1000000 = 2.
      // Rounding down would wake the loop before the timer is due and make it spin.
      const ngtcp2_tstamp wait = next > t ? (next - t + 999999) / 1000000 : 0;
      timeout = static_cast<int>(std::min<ngtcp2_tstamp>(wait, 1000));
    }
    // Packets still collected in the batch must leave before the thread goes to sleep, or they
    // would wait for the next round.
    flushSends();
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
    if (stopping) return;
    // Entry 0 is the wake-up descriptor, which only ends the wait.
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents) handlers[i](fds[i].revents);
    }
    const ngtcp2_tstamp after = now();
    // Runs over a copy of the list, so the connections in it stay alive and the iteration stays
    // valid whatever happens to the original.
    for (auto& c : std::vector<std::shared_ptr<Connection>>(connections)) {
      if (c->dead) continue;
      if (ngtcp2_conn_get_expiry(c->quic) <= after && ngtcp2_conn_handle_expiry(c->quic, after) != 0) {
        // Idle timeout or a handshake that never finished: gone without a word.
        c->dead = true;
        continue;
      }
      for (auto& [id, s] : c->tcp) c->checkConnectDeadline(*s);
      c->reapUdp();
      c->flush();
      // Comes after `flush`, when no call that might still use a closed stream is running.
      std::erase_if(c->tcp, [](const auto& entry) { return entry.second->closed; });
    }
    reap();
  }
}

Server::Server(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (!impl_->start()) {
    // A failed start leaves a server without listeners and without a thread: `ports()` is then
    // empty, which is how a caller can tell.
    for (auto& l : impl_->listeners) ::close(l->fd);
    impl_->listeners.clear();
    return;
  }
  // The thread uses a plain pointer to the state, which is valid because the destructor joins the
  // thread before freeing anything.
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

Server::~Server() {
  // The flag is set before the wake-up write, so the thread sees it as soon as poll returns. Only
  // after the join are the connections touched from here. They go before the credentials that
  // their TLS sessions use, and clients receive no closing packet.
  impl_->stopping = true;
  if (impl_->wake >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(impl_->wake, &one, sizeof one);
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->connections.clear();
  impl_->byCid.clear();
  for (auto& l : impl_->listeners) ::close(l->fd);
  if (impl_->wake >= 0) ::close(impl_->wake);
  if (impl_->credentials) gnutls_certificate_free_credentials(impl_->credentials);
}

std::vector<std::uint16_t> Server::ports() const {
  std::vector<std::uint16_t> out;
  for (auto& l : impl_->listeners) out.push_back(l->port);
  return out;
}

// Like the hash, written before the thread starts and not changed afterwards, so no lock is
// needed.
std::string Server::certPem() const {
  return impl_->cert;
}
std::string Server::certSha256Hex() const {
  return impl_->certHash;
}
int Server::authAccepted() const {
  return impl_->accepted;
}
int Server::authRefused() const {
  return impl_->refused;
}
int Server::connectionsAccepted() const {
  return impl_->connectionCount;
}

// Only sets a flag; the connections are dropped when the next packet arrives on any listener.
void Server::forgetConnections() {
  impl_->forget = true;
}

// Applies to auth requests handled from now on. Connections already authenticated stay so.
void Server::setPassword(std::string password) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.password = std::move(password);
}

std::string Server::lastClientRx() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lastRx;
}

// Counts everything received on the port, including packets that were then ignored. A port that is
// not one of the listeners gives 0.
std::uint64_t Server::datagramsOn(std::uint16_t port) const {
  for (auto& l : impl_->listeners) {
    if (l->port == port) return l->packets;
  }
  return 0;
}

}  // namespace hysteria_peer
