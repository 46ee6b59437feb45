#include "transport/tls_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "crypto/crypto.h"
#include "korvid/common/scope_exit.h"
#include "net/socket_factory.h"

namespace korvid::engine::transport {

using namespace net;

namespace {

constexpr std::size_t kReadBuffer = 64 * 1024;

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

SSL_CTX* sharedContext() {
  // One context for every connection: loading the trust store is costly.
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(c);
    SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(c, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
    // Several records per socket read; every read tries SSL_read before
    // waiting on the socket, so nothing buffered is left waiting.
    SSL_CTX_set_read_ahead(c, 1);
    // A read buffer as large as the relay's lets one recv take in several
    // records: a 16 KiB one (OpenSSL's default) costs two recvs and a send
    // for every 18 KiB carried, and the system calls are most of the cost.
    SSL_CTX_set_default_read_buffer_len(c, kReadBuffer);
    // AES-128 first, as browsers offer it, and servers that follow the
    // client's order pick the cheaper cipher.
    SSL_CTX_set_ciphersuites(c, "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384");
    return c;
  }();
  return ctx;
}

// OpenSSL's own socket BIO writes with write(2): a peer that has gone away
// would raise SIGPIPE in whatever program hosts the engine. This one sends
// with MSG_NOSIGNAL and otherwise behaves like it on a non-blocking socket.
int bioFd(BIO* b) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
}

bool retryable(int e) {
  return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

int bioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(bioFd(b), data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && retryable(errno)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(bioFd(b), data, static_cast<std::size_t>(len), 0);
  if (n < 0 && retryable(errno)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

long bioCtrl(BIO*, int cmd, long, void*) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO* socketBio(int fd) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "korvid socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  BIO* b = BIO_new(method);
  if (b) BIO_set_data(b, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  return b;
}

std::string derOf(X509* cert) {
  unsigned char* buf = nullptr;
  int len = i2d_X509(cert, &buf);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
  OPENSSL_free(buf);
  return out;
}

// A chain checked by hand must meet what OpenSSL's own handshake asks of a
// server's: certificates issued for TLS servers (a leaf or intermediate
// limited to client auth or e-mail fails), and keys no weaker than the
// context's security level, never below 1 (RSA-512 fails).
void requireServerPurpose(X509_STORE_CTX* ctx) {
  X509_STORE_CTX_set_default(ctx, "ssl_server");
  X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(ctx),
                                   std::max(1, SSL_CTX_get_security_level(sharedContext())));
}

// Browser-like ClientHello shaping within what OpenSSL lets us choose:
// cipher order, groups and signature algorithms.
void shape(SSL* ssl, const std::string& fingerprint) {
  if (fingerprint.empty()) return;
  SSL_set1_groups_list(ssl, "X25519:P-256:P-384");
  SSL_set_ciphersuites(ssl, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  if (fingerprint == "firefox") {
    SSL_set_cipher_list(ssl,
                        "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
                        "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384");
  } else {
    SSL_set_cipher_list(ssl,
                        "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                        "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
  }
  SSL_set1_sigalgs_list(ssl,
                        "ECDSA+SHA256:RSA-PSS+SHA256:RSA+SHA256:ECDSA+SHA384:RSA-PSS+SHA384:RSA+SHA384:"
                        "RSA-PSS+SHA512:RSA+SHA512");
}

class TlsStream final : public Stream, public TlsExit {
 public:
  TlsStream(tcp::socket s, SSL* ssl) : s_(std::move(s)), ssl_(ssl) {}

  awaitable<std::size_t> read(std::span<char> buf) override {
    for (;;) {
      std::size_t n = 0;
      if (SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n) == 1) {
        // One record per SSL_read: records already read ahead are handed
        // out in the same call, so the relay writes fewer, larger pieces.
        std::size_t more = 0;
        while (n < buf.size() && SSL_has_pending(ssl_.get()) &&
               SSL_read_ex(ssl_.get(), buf.data() + n, buf.size() - n, &more) == 1) {
          n += more;
        }
        ERR_clear_error();
        co_return n;
      }
      int err = SSL_get_error(ssl_.get(), 0);
      if (err == SSL_ERROR_ZERO_RETURN) co_return 0;
      if (err == SSL_ERROR_WANT_READ) {
        co_await s_.async_wait(tcp::socket::wait_read, asio::use_awaitable);
      } else if (err == SSL_ERROR_WANT_WRITE) {
        co_await s_.async_wait(tcp::socket::wait_write, asio::use_awaitable);
      } else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0) {
        co_return 0;
      } else {
        ERR_clear_error();
        throw boost::system::system_error(asio::error::connection_reset);
      }
    }
  }

  awaitable<void> write(std::span<const char> data) override {
    // A write that OpenSSL asked to retry must be retried before any other.
    auto turn = co_await gate_.enter();
    while (!data.empty()) {
      std::size_t n = 0;
      if (SSL_write_ex(ssl_.get(), data.data(), data.size(), &n) == 1) {
        data = data.subspan(n);
        continue;
      }
      int err = SSL_get_error(ssl_.get(), 0);
      if (err == SSL_ERROR_WANT_WRITE) {
        co_await s_.async_wait(tcp::socket::wait_write, asio::use_awaitable);
      } else if (err == SSL_ERROR_WANT_READ) {
        co_await s_.async_wait(tcp::socket::wait_read, asio::use_awaitable);
      } else {
        ERR_clear_error();
        throw boost::system::system_error(asio::error::broken_pipe);
      }
    }
  }

  awaitable<void> shutdownWrite() override {
    // close_notify, then the TCP half-close, so the peer sees a clean end.
    SSL_shutdown(ssl_.get());
    boost::system::error_code ec;
    s_.shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }

  tcp::socket& socket() override { return s_; }

  std::string drainOpened() override {
    std::string out;
    std::array<char, 4096> buf;
    while (SSL_pending(ssl_.get()) > 0) {
      std::size_t n = 0;
      if (SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n) != 1) break;
      out.append(buf.data(), n);
    }
    ERR_clear_error();
    return out;
  }

  std::string drainUnopened() override {
    // Raw bytes read ahead into OpenSSL's buffer cannot be taken back out:
    // a flow may leave only a stream made with recordAtATime.
    if (SSL_has_pending(ssl_.get())) {
      throw boost::system::system_error(make_error_code(boost::system::errc::protocol_error),
                                        "tls: bytes past the last record were read ahead");
    }
    return {};
  }

  awaitable<void> writeRaw(std::span<const char> data) override {
    auto turn = co_await gate_.enter();
    co_await asio::async_write(s_, asio::buffer(data.data(), data.size()), asio::use_awaitable);
  }

 private:
  tcp::socket s_;
  std::unique_ptr<SSL, SslFree> ssl_;
  WriteGate gate_;
};

}  // namespace

Result<void> trustCertificates(const std::string& pemFile) {
  if (X509_STORE_load_file(SSL_CTX_get_cert_store(sharedContext()), pemFile.c_str()) != 1) {
    ERR_clear_error();
    return std::unexpected(Error{"tls: cannot load certificates from " + pemFile});
  }
  return {};
}

Result<void> verifyChain(const std::vector<std::string>& chain, const std::string& name) {
  if (chain.empty() || name.empty()) return std::unexpected(Error{"tls: no certificate or no name to check"});
  std::vector<X509*> certs;
  ScopeExit freeAll([&] {
    for (X509* c : certs) X509_free(c);
  });
  for (const auto& der : chain) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!c) return std::unexpected(Error{"tls: the server's certificate does not parse"});
    certs.push_back(c);
  }
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (std::size_t i = 1; i < certs.size(); ++i) sk_X509_push(untrusted, certs[i]);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, SSL_CTX_get_cert_store(sharedContext()), certs[0], untrusted);
  requireServerPurpose(ctx);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  const int set = parseIpLiteral(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                                       : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  const bool ok = set == 1 && X509_verify_cert(ctx) == 1;
  const int why = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  ERR_clear_error();
  if (!ok)
    return std::unexpected(Error{std::string("tls: certificate rejected: ") + X509_verify_cert_error_string(why)});
  return {};
}

bool pinMatches(std::string_view der, const std::vector<std::string>& pins) {
  std::string h = crypto::hex(crypto::sha256(der));
  return std::find(pins.begin(), pins.end(), h) != pins.end();
}

namespace {

// A pinned certificate above the leaf as the only anchor: the leaf must
// chain to it and carry the name.
bool chainsToPinnedIssuer(X509* leaf, STACK_OF(X509) * chain, const std::vector<std::string>& pins,
                          const std::string& name) {
  // A pinned issuer vouches only for the name we asked for.
  if (name.empty() || !chain) return false;
  X509_STORE* store = X509_STORE_new();
  bool anchor = false;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* c = sk_X509_value(chain, i);
    if (c != leaf && pinMatches(derOf(c), pins)) {
      X509_STORE_add_cert(store, c);
      anchor = true;
    }
  }
  bool ok = false;
  if (anchor) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, chain);
    requireServerPurpose(ctx);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    int set = parseIpLiteral(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                                   : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    ok = set == 1 && X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
  }
  X509_STORE_free(store);
  ERR_clear_error();
  return ok;
}

// With pins: a pinned leaf is accepted as it is; a pinned certificate higher
// in the chain becomes the only trust anchor.
bool checkPinned(SSL* ssl, const TlsSettings& tls, const std::string& name) {
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (!leaf) return false;
  if (pinMatches(derOf(leaf), tls.pins)) return true;
  return chainsToPinnedIssuer(leaf, SSL_get_peer_cert_chain(ssl), tls.pins, name);
}

}  // namespace

Result<void> verifyPeer(const std::vector<std::string>& chain, const TlsSettings& tls, const std::string& name) {
  if (chain.empty()) return std::unexpected(Error{"tls: the server sent no certificate"});
  if (tls.pins.empty()) return verifyChain(chain, name);
  if (pinMatches(chain[0], tls.pins)) return {};
  STACK_OF(X509)* certs = sk_X509_new_null();
  for (const auto& der : chain) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    if (X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) sk_X509_push(certs, c);
  }
  bool ok = sk_X509_num(certs) == static_cast<int>(chain.size()) &&
            chainsToPinnedIssuer(sk_X509_value(certs, 0), certs, tls.pins, name);
  sk_X509_pop_free(certs, X509_free);
  ERR_clear_error();
  if (!ok) return std::unexpected(Error{"tls: certificate does not match the pinned certificate"});
  return {};
}

awaitable<Result<StreamPtr>> tlsHandshake(tcp::socket sock, const TlsSettings& tls, const std::string& fallbackName,
                                          Deadline deadline) {
  // Share links often carry "sni=" with nothing after it: that names no one,
  // so the server's address stands in, as it does when the key is absent.
  std::string name = tls.serverName.empty() ? fallbackName : tls.serverName;
  // Without a name the trust store would vouch for any certificate it
  // chains, whoever it was issued to.
  if (name.empty() && tls.pins.empty()) co_return std::unexpected(Error{"tls: no server name to check"});
  SSL* raw = SSL_new(sharedContext());
  std::unique_ptr<SSL, SslFree> ssl(raw);
  bool isIp = parseIpLiteral(name).has_value();
  if (!name.empty() && !isIp) SSL_set_tlsext_host_name(raw, name.c_str());
  if (!tls.alpn.empty()) {
    std::string wire;
    for (const auto& p : tls.alpn) {
      if (p.empty() || p.size() > 255) continue;
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    if (!wire.empty()) {
      SSL_set_alpn_protos(raw, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
    }
  }
  shape(raw, tls.fingerprint);
  // From the first handshake record on: whatever OpenSSL reads ahead here
  // stays in its buffer for good.
  if (tls.recordAtATime) SSL_set_read_ahead(raw, 0);
  if (tls.pins.empty()) {
    SSL_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_get0_param(raw);
    int set = isIp ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                   : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    if (set != 1) {
      ERR_clear_error();
      co_return std::unexpected(Error{"tls: the server name cannot be checked"});
    }
  } else {
    // Checked after the handshake against the pins instead.
    SSL_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  }
  sock.native_non_blocking(true);
  BIO* bio = socketBio(sock.native_handle());
  if (!bio) co_return std::unexpected(Error{"tls: out of memory"});
  SSL_set_bio(raw, bio, bio);
  asio::steady_timer timer(sock.get_executor());
  for (;;) {
    int rc = SSL_connect(raw);
    if (rc == 1) break;
    int err = SSL_get_error(raw, rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      long verify = SSL_get_verify_result(raw);
      ERR_clear_error();
      if (verify != X509_V_OK) {
        co_return std::unexpected(
            Error{std::string("tls: certificate rejected: ") + X509_verify_cert_error_string(verify)});
      }
      co_return std::unexpected(Error{"tls: handshake failed"});
    }
    auto what = err == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write;
    boost::system::error_code ec;
    auto r = co_await (sock.async_wait(what, asio::redirect_error(asio::use_awaitable, ec)) || sleepUntil(deadline));
    if (r.index() == 1) co_return std::unexpected(Error{"tls: handshake timed out", true});
    if (ec) co_return std::unexpected(Error{"tls: " + ec.message()});
  }
  if (!tls.pins.empty() && !checkPinned(raw, tls, name)) {
    co_return std::unexpected(Error{"tls: certificate does not match the pinned certificate"});
  }
  co_return std::make_unique<TlsStream>(std::move(sock), ssl.release());
}

}  // namespace korvid::engine::transport
