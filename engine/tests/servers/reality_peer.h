#pragma once

// A Reality server of the tests' own on loopback. It reads the ClientHello,
// opens the sealed session id with its private key and checks it like a real
// deployment would (server name, version floor, clock, short id). A hello
// that passes gets a TLS 1.3 handshake made here with the engine's own key
// schedule and record layer, an Ed25519 certificate whose signature is the
// HMAC the client checks, and then the test's service. A hello that fails is
// relayed byte for byte to a "target" site, as the real thing does.

#include <arpa/inet.h>
#include <brotli/encode.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../loopback_peer.h"
#include "crypto/crypto.h"
#include "crypto/curve25519.h"
#include "crypto/key_exchange.h"
#include "crypto/mlkem768.h"
#include "crypto/tls_kdf.h"
#include "proto/client_hello.h"
#include "proto/reality.h"
#include "proto/tls_record.h"

namespace reality_peer {

namespace kc = korvid::engine::crypto;
namespace tls = korvid::engine::proto::tls;
namespace reality = korvid::engine::proto::reality;
using korvid::engine::proto::Parse;

/// The server's side of a handshake that went through: application data in
/// and out, and the socket underneath for a flow that leaves TLS.
class Link {
 public:
  virtual ~Link() = default;
  /// Appends opened application bytes; false at the end or on an error.
  virtual bool read(std::string& out) = 0;
  virtual bool write(std::string_view data) = 0;
  /// Socket bytes with no record layer, starting with any the record
  /// reader already took off the socket.
  virtual bool readRaw(std::string& out) = 0;
  virtual bool writeRaw(std::string_view data) = 0;
  /// Ends our direction: close_notify first while still inside TLS.
  virtual void closeWrite(bool raw) = 0;
  /// One protected record of any content type, as a misbehaving server
  /// would send it.
  virtual bool writeRecord(tls::ContentType type, std::string_view body) = 0;
};

struct Config {
  std::string listenAddress = "127.0.0.1";
  std::uint16_t listenPort = 0;  // 0: any free port
  std::string privateKey;        // X25519
  std::vector<std::string> serverNames{"test.local"};
  std::vector<std::string> shortIds{std::string(8, '\0')};
  std::string minVersion = std::string("\x1a\x03\x1b", 3);
  std::uint32_t maxTimeDiff = 60;  // seconds; 0 = unchecked
  std::int64_t clockSkew = 0;      // added to our clock, to stand for a client whose clock is off
  std::uint16_t suite = tls::kAes128GcmSha256;
  std::uint16_t group = 0;  // 0: the hybrid when offered, else X25519
  std::uint16_t targetPort = 0;
  bool coalesce = false;          // the whole encrypted flight in one record
  std::size_t recordPadding = 0;  // zero bytes added to every encrypted handshake record
  int emptyRecordsAfter = 1;      // empty application-data records after the handshake
  bool tamperHello = false;       // change a byte of the hello before opening it
  bool badCertificateVerify = false;
  std::uint16_t verifyScheme = 0x0807;  // the scheme CertificateVerify names (the signature is Ed25519's)
  bool badFinished = false;
  std::uint16_t compressCertificate = 0;  // 1 zlib, 2 brotli, 3 zstd: a CompressedCertificate instead
  std::string afterFinished;              // handshake bytes sealed in the Finished's own record
  std::function<void(Link&)> service;     // default: echo
};

struct Stats {
  std::atomic<int> accepted{0}, relayed{0};
};

namespace detail {

inline bool readExact(int fd, std::string& buf, std::size_t n) {
  while (buf.size() < n) {
    char chunk[16384];
    const long got = ::recv(fd, chunk, std::min(sizeof chunk, n - buf.size()), 0);
    if (got <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

using loopback::sendAll;

inline std::string u16(std::uint32_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}
inline std::string u24(std::uint32_t v) {
  return {static_cast<char>(v >> 16), static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)};
}
inline std::string message(std::uint8_t type, std::string_view body) {
  return std::string(1, static_cast<char>(type)) + u24(body.size()) + std::string(body);
}

/// An Ed25519 key and a certificate for it whose last 64 bytes (the
/// signature) each connection overwrites with its HMAC.
struct Identity {
  Identity() {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    std::size_t len = 32;
    publicKey.resize(32);
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(publicKey.data()), &len);
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 0);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("reality"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, nullptr);
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    certificate.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    X509_free(cert);
  }
  ~Identity() { EVP_PKEY_free(key); }
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  std::string sign(std::string_view data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }

  EVP_PKEY* key = nullptr;
  std::string publicKey;
  std::string certificate;
};

/// The record layer on a blocking socket, after the handshake.
class RecordLink final : public Link {
 public:
  RecordLink(int fd, std::string pending, const tls::Suite& suite, std::string_view readSecret,
             std::string_view writeSecret)
      : fd_(fd), in_(std::move(pending)), reader_(suite, readSecret), writer_(suite, writeSecret) {}

  bool read(std::string& out) override {
    for (;;) {
      tls::Record rec;
      const Parse p = tls::parseRecord(in_, rec);
      if (p == Parse::bad) return false;
      if (p == Parse::needMore) {
        char chunk[16384];
        const long got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        in_.append(chunk, static_cast<std::size_t>(got));
        continue;
      }
      std::string header = in_.substr(0, tls::kRecordHeaderSize);
      std::string body(rec.body);
      in_.erase(0, rec.size);
      std::uint8_t type = 0;
      if (!reader_.open(header, body, type)) return false;
      if (type == 21) return false;  // close_notify or another alert: the end either way
      if (type != 23) continue;
      if (body.empty()) continue;
      out += body;
      return true;
    }
  }
  bool write(std::string_view data) override {
    std::string out;
    while (!data.empty()) {
      const std::size_t n = std::min(data.size(), tls::kMaxPlaintext);
      writer_.seal(out, tls::ContentType::applicationData, data.substr(0, n));
      data.remove_prefix(n);
    }
    return sendAll(fd_, out);
  }
  bool writeEmpty(std::size_t padding) {
    std::string out;
    writer_.seal(out, tls::ContentType::applicationData, "", padding);
    return sendAll(fd_, out);
  }
  bool readRaw(std::string& out) override {
    if (!in_.empty()) {
      out += in_;
      in_.clear();
      return true;
    }
    char chunk[16384];
    const long got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    out.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
  bool writeRaw(std::string_view data) override { return sendAll(fd_, data); }
  bool writeRecord(tls::ContentType type, std::string_view body) override {
    std::string out;
    writer_.seal(out, type, body);
    return sendAll(fd_, out);
  }
  void closeWrite(bool raw) override {
    if (!raw) {
      std::string out;
      writer_.seal(out, tls::ContentType::alert, std::string_view("\x01\x00", 2));
      sendAll(fd_, out);
    }
    ::shutdown(fd_, SHUT_WR);
  }

 private:
  int fd_;
  std::string in_;
  tls::RecordCipher reader_, writer_;
};

/// Copies both ways until either side closes.
inline void pipe(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[16384];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const long got = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (got <= 0 || !sendAll(fds[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(got)))) return;
    }
  }
}

using loopback::connectLoopback;

}  // namespace detail

class Server {
 public:
  explicit Server(Config config) : config_(std::move(config)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(config_.listenPort);
    ::inet_pton(AF_INET, config_.listenAddress.c_str(), &sa.sin_addr);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_, 64) != 0) return;
    socklen_t len = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~Server() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : workers_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port = 0;
  Stats stats;

 private:
  void acceptLoop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      std::lock_guard lock(mutex_);
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] {
        serve(fd);
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  }

  void relay(int fd, std::string_view hello) {
    ++stats.relayed;
    const int target = detail::connectLoopback(config_.targetPort);
    if (target < 0) return;
    {
      std::lock_guard lock(mutex_);
      fds_.push_back(target);
    }
    if (detail::sendAll(target, hello)) detail::pipe(fd, target);
    ::shutdown(target, SHUT_RDWR);
  }

  struct Accepted {
    std::string authKey;
    std::string clientX25519;
    std::vector<tls::KeyShareEntry> shares;
  };

  /// What a real server checks before it takes a hello for one of its
  /// clients; anything else goes to the target.
  std::optional<Accepted> check(std::string_view message) const {
    tls::ParsedClientHello ch;
    if (!tls::parseClientHello(message, ch)) return std::nullopt;
    if (std::find(ch.versions.begin(), ch.versions.end(), 0x0304) == ch.versions.end()) return std::nullopt;
    if (std::find(config_.serverNames.begin(), config_.serverNames.end(), ch.serverName) == config_.serverNames.end())
      return std::nullopt;
    Accepted a;
    for (const auto& s : ch.shares)
      if (s.group == kc::kGroupX25519 && s.keyExchange.size() == 32) a.clientX25519 = s.keyExchange;
    if (a.clientX25519.empty())
      for (const auto& s : ch.shares)
        if (s.group == kc::kGroupX25519MlKem768 && s.keyExchange.size() == 1216)
          a.clientX25519 = s.keyExchange.substr(1184);
    if (a.clientX25519.empty()) return std::nullopt;
    std::string hello(message);
    if (config_.tamperHello) hello[hello.size() - 1] ^= 1;
    auto opened = reality::open(hello, config_.privateKey, a.clientX25519);
    if (!opened) return std::nullopt;
    if (opened->version < config_.minVersion) return std::nullopt;
    if (config_.maxTimeDiff) {
      const auto now =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
              .count() +
          config_.clockSkew;
      if (std::llabs(now - static_cast<std::int64_t>(opened->unixTime)) > config_.maxTimeDiff) return std::nullopt;
    }
    if (std::find(config_.shortIds.begin(), config_.shortIds.end(), opened->shortId) == config_.shortIds.end())
      return std::nullopt;
    a.authKey = opened->authKey;
    a.shares = ch.shares;
    return a;
  }

  void serve(int fd) {
    std::string in;
    if (!detail::readExact(fd, in, 5)) return;
    const std::size_t len = (std::size_t(static_cast<std::uint8_t>(in[3])) << 8) | static_cast<std::uint8_t>(in[4]);
    if (in[0] != 22 || !detail::readExact(fd, in, 5 + len)) return;
    const std::string hello = in.substr(5, len);
    auto accepted = check(hello);
    if (!accepted) {
      relay(fd, in);
      return;
    }
    ++stats.accepted;
    handshake(fd, hello, *accepted);
  }

  void handshake(int fd, const std::string& hello, const Accepted& a) {
    using detail::message;
    using detail::u16;
    const auto suite = *tls::suiteById(config_.suite);
    std::uint16_t group = config_.group;
    const auto offered = [&](std::uint16_t g) {
      return std::any_of(a.shares.begin(), a.shares.end(), [g](auto& s) { return s.group == g; });
    };
    if (!group) group = offered(kc::kGroupX25519MlKem768) ? kc::kGroupX25519MlKem768 : kc::kGroupX25519;
    std::string clientShare;
    for (const auto& s : a.shares)
      if (s.group == group) clientShare = s.keyExchange;
    if (clientShare.empty()) return;

    const auto ecdh = kc::x25519Generate();
    std::string share, shared;
    if (group == kc::kGroupX25519MlKem768) {
      auto kem = kc::mlkem768::encaps(std::string_view(clientShare).substr(0, 1184));
      auto x = kc::x25519(ecdh.privateKey, std::string_view(clientShare).substr(1184));
      if (!kem || !x) return;
      share = kem->ciphertext + ecdh.publicKey;
      shared = kem->shared + *x;
    } else {
      auto x = kc::x25519(ecdh.privateKey, clientShare);
      if (!x) return;
      share = ecdh.publicKey;
      shared = *x;
    }

    std::string exts = u16(0x002b) + u16(2) + u16(0x0304);
    exts += u16(0x0033) + u16(4 + share.size()) + u16(group) + u16(share.size()) + share;
    std::string shBody = u16(0x0303) + kc::randomBytes(32);
    shBody += std::string(1, 32) + hello.substr(tls::kSessionIdOffset, 32);
    shBody += u16(config_.suite) + std::string(1, '\0') + u16(exts.size()) + exts;
    const std::string serverHello = message(2, shBody);

    kc::TranscriptHash transcript(suite.hash);
    transcript.add(hello);
    transcript.add(serverHello);
    kc::Tls13Schedule schedule(suite.hash);
    schedule.handshake(shared, transcript.current());

    std::string out;
    tls::appendPlainRecord(out, tls::ContentType::handshake, serverHello);
    tls::appendPlainRecord(out, tls::ContentType::changeCipherSpec, "\x01");

    std::string cert = identity_.certificate;
    cert.replace(cert.size() - 64, 64, kc::hmac(kc::HashKind::sha512, a.authKey, identity_.publicKey));
    const std::string ee = message(8, u16(0));
    std::string certBody =
        std::string(1, '\0') + detail::u24(3 + cert.size() + 2) + detail::u24(cert.size()) + cert + u16(0);
    std::string certificate = message(11, certBody);
    if (config_.compressCertificate) {
      std::string packed(certBody.size() + 1024, '\0');
      std::size_t packedSize = packed.size();
      if (config_.compressCertificate == 3) {
        packedSize = ZSTD_compress(packed.data(), packed.size(), certBody.data(), certBody.size(), 3);
      } else if (config_.compressCertificate == 2) {
        BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, certBody.size(),
                              reinterpret_cast<const std::uint8_t*>(certBody.data()), &packedSize,
                              reinterpret_cast<std::uint8_t*>(packed.data()));
      } else {
        uLongf size = packed.size();
        compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(certBody.data()),
                  certBody.size(), 6);
        packedSize = size;
      }
      packed.resize(packedSize);
      certificate = message(
          25, u16(config_.compressCertificate) + detail::u24(certBody.size()) + detail::u24(packed.size()) + packed);
    }
    transcript.add(ee);
    transcript.add(certificate);
    std::string signedContent(64, ' ');
    signedContent += "TLS 1.3, server CertificateVerify";
    signedContent.push_back('\0');
    signedContent += transcript.current();
    std::string signature = identity_.sign(signedContent);
    if (config_.badCertificateVerify) signature[0] ^= 1;
    const std::string verify = message(15, u16(config_.verifyScheme) + u16(signature.size()) + signature);
    transcript.add(verify);
    std::string verifyData = schedule.finished(schedule.serverHandshake, transcript.current());
    if (config_.badFinished) verifyData[0] ^= 1;
    const std::string finished = message(20, verifyData);
    transcript.add(finished);

    tls::RecordCipher hsWriter(suite, schedule.serverHandshake);
    const std::string lastRecord = finished + config_.afterFinished;
    if (config_.coalesce) {
      hsWriter.seal(out, tls::ContentType::handshake, ee + certificate + verify + lastRecord, config_.recordPadding);
    } else {
      for (const std::string* m : {&ee, static_cast<const std::string*>(&certificate), &verify, &lastRecord})
        hsWriter.seal(out, tls::ContentType::handshake, *m, config_.recordPadding);
    }
    if (!detail::sendAll(fd, out)) return;

    // The client's CCS and Finished.
    const std::string expected = schedule.finished(schedule.clientHandshake, transcript.current());
    schedule.application(transcript.current());
    tls::RecordCipher hsReader(suite, schedule.clientHandshake);
    std::string buf;
    for (;;) {
      tls::Record rec;
      const Parse p = tls::parseRecord(buf, rec);
      if (p == Parse::bad) return;
      if (p == Parse::needMore) {
        std::string more;
        if (!detail::readExact(fd, more, 1)) return;
        buf += more;
        continue;
      }
      std::string header = buf.substr(0, 5);
      std::string body(rec.body);
      const std::uint8_t outer = rec.type;
      buf.erase(0, rec.size);
      if (outer == 20) continue;
      std::uint8_t type = 0;
      if (!hsReader.open(header, body, type) || type != 22) return;
      if (body != message(20, expected)) return;
      break;
    }
    detail::RecordLink link(fd, std::move(buf), suite, schedule.clientApplication, schedule.serverApplication);
    for (int i = 0; i < config_.emptyRecordsAfter; ++i)
      if (!link.writeEmpty(static_cast<std::size_t>(i) * 7)) return;
    if (config_.service) {
      config_.service(link);
      return;
    }
    std::string data;
    while (link.read(data)) {
      if (!link.write(data)) return;
      data.clear();
    }
  }

  Config config_;
  detail::Identity identity_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
};

}  // namespace reality_peer
