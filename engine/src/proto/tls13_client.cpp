#include "proto/tls13_client.h"

#include <brotli/decode.h>
#include <openssl/crypto.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>

#include "crypto/certificate.h"
#include "crypto/crypto.h"
#include "crypto/key_exchange.h"
#include "crypto/tls_kdf.h"
#include "proto/bytes.h"
#include "proto/tls_record.h"

namespace korvid::engine::proto::tls {
namespace {

enum class Phase {
  serverHello,
  encryptedExtensions,
  certificate,
  certificateVerify,
  finished,
  established,
  closed,
};

namespace msg {
constexpr std::uint8_t serverHello = 2, newSessionTicket = 4, encryptedExtensions = 8, certificate = 11,
                       certificateRequest = 13, certificateVerify = 15, finished = 20, keyUpdate = 24,
                       compressedCertificate = 25;
}

namespace alert {
constexpr std::uint8_t closeNotify = 0, unexpectedMessage = 10, badRecordMac = 20, handshakeFailure = 40,
                       badCertificate = 42, illegalParameter = 47, decodeError = 50, decryptError = 51,
                       protocolVersion = 70;
}

std::string alertName(std::uint8_t code) {
  switch (code) {
    case alert::closeNotify:
      return "close_notify";
    case alert::unexpectedMessage:
      return "unexpected_message";
    case alert::badRecordMac:
      return "bad_record_mac";
    case alert::handshakeFailure:
      return "handshake_failure";
    case alert::badCertificate:
      return "bad_certificate";
    case alert::illegalParameter:
      return "illegal_parameter";
    case alert::decodeError:
      return "decode_error";
    case alert::decryptError:
      return "decrypt_error";
    case alert::protocolVersion:
      return "protocol_version";
    default:
      return "alert " + std::to_string(code);
  }
}

std::string handshakeHeader(std::uint8_t type, std::size_t len) {
  std::string h;
  bytes::put8(h, type);
  bytes::put24(h, static_cast<std::uint32_t>(len));
  return h;
}

std::uint32_t be(std::string_view s) {
  return bytes::readBe(s, 0, s.size());
}

}  // namespace

struct Client::State {
  ClientOptions options;
  HelloShape shape;
  std::string random, sessionId;
  std::vector<std::unique_ptr<crypto::KeyExchange>> shares;
  std::string hello;  // the last ClientHello sent
  std::string firstHello;
  bool retried = false;
  bool sentCcs = false;

  Phase phase = Phase::serverHello;
  std::optional<Suite> suite;
  std::uint16_t group = 0;
  std::unique_ptr<crypto::TranscriptHash> transcript;
  std::unique_ptr<crypto::Tls13Schedule> schedule;
  std::unique_ptr<RecordCipher> reader, writer;

  std::string in;         // fed, not yet processed
  std::string handshake;  // handshake bytes not yet a whole message
  std::string alpn;
  bool keyUpdateDue = false;
  bool olderVersion = false;
  bool certificateRequested = false;
  std::string certificateRequestContext;
  std::vector<std::string> chain;

  std::uint32_t draw() {
    if (options.random) return options.random();
    std::uint32_t v;
    crypto::randomFill(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
    return v;
  }

  void log(std::string_view label, std::string_view secret) const {
    if (options.keyLog) options.keyLog(label, random, secret);
  }

  Error fail(std::string what) {
    phase = Phase::closed;
    return Error{"tls: " + std::move(what)};
  }

  Result<std::string> buildHello(std::string cookie) {
    HelloParams p;
    p.random = random;
    p.sessionId = std::string(32, '\0');
    p.serverName = options.serverName;
    p.alpn = options.alpn;
    p.cookie = std::move(cookie);
    for (const auto& kx : shares) p.shares.push_back({kx->group(), kx->share()});
    std::string message = encodeClientHello(shape, p);
    if (!retried) {
      if (options.sealSessionId) {
        std::vector<const crypto::KeyExchange*> view;
        for (const auto& kx : shares) view.push_back(kx.get());
        sessionId = options.sealSessionId(message, view);
        if (sessionId.size() != 32) return std::unexpected(fail("session id sealing failed"));
      } else {
        sessionId = crypto::randomBytes(32);
      }
    }
    message.replace(kSessionIdOffset, 32, sessionId);
    return message;
  }

  Result<void> makeShares(const std::vector<std::uint16_t>& groups) {
    shares.clear();
    const auto has = [&](std::uint16_t g) { return std::find(groups.begin(), groups.end(), g) != groups.end(); };
    // One X25519 key behind both the standalone share and the hybrid's half,
    // where the browser does that.
    std::unique_ptr<crypto::KeyExchange> x25519;
    if (shape.hybridReusesX25519 && has(crypto::kGroupX25519) && has(crypto::kGroupX25519MlKem768))
      x25519 = crypto::makeKeyExchange(crypto::kGroupX25519);
    for (auto g : groups) {
      if (isGrease(g)) continue;
      std::unique_ptr<crypto::KeyExchange> kx;
      if (x25519 && g == crypto::kGroupX25519MlKem768)
        kx = crypto::makeHybridOver(*x25519);
      else if (x25519 && g == crypto::kGroupX25519)
        kx = std::move(x25519);
      else
        kx = crypto::makeKeyExchange(g);
      if (!kx) return std::unexpected(fail("no key exchange for group " + std::to_string(g)));
      shares.push_back(std::move(kx));
    }
    return {};
  }

  bool offeredSuite(std::uint16_t id) const {
    return std::find(shape.cipherSuites.begin(), shape.cipherSuites.end(), id) != shape.cipherSuites.end();
  }

  Result<void> onServerHello(const HandshakeMessage& m, std::string& out) {
    ServerHello sh;
    if (!parseServerHello(m.body, sh)) return std::unexpected(fail("malformed ServerHello"));
    if (sh.version != 0x0304) {
      // A server that offers TLS 1.3 marks a lower answer (RFC 8446 section
      // 4.1.3): then something between us rewrote our hello, and a retry
      // with an older version is what it wants.
      static constexpr std::string_view downgrade("DOWNGRD", 7);
      if (sh.random.size() == 32 && sh.random.substr(24, 7) == downgrade)
        return std::unexpected(fail("the server's answer shows a forced downgrade (illegal_parameter)"));
      olderVersion = sh.version == 0;
      return std::unexpected(fail("the server does not speak TLS 1.3"));
    }
    if (sh.sessionId != sessionId) return std::unexpected(fail("ServerHello does not echo our session id"));
    auto chosen = suiteById(sh.cipherSuite);
    if (!chosen || !offeredSuite(sh.cipherSuite))
      return std::unexpected(fail("the server chose a suite we did not offer"));
    if (suite && suite->id != chosen->id) return std::unexpected(fail("the server changed its suite after a retry"));
    suite = chosen;

    if (sh.retryRequest) {
      if (retried) return std::unexpected(fail("a second HelloRetryRequest"));
      const bool offered = std::find(shape.groups.begin(), shape.groups.end(), sh.group) != shape.groups.end();
      const bool shared = std::any_of(shares.begin(), shares.end(), [&](auto& k) { return k->group() == sh.group; });
      if (!offered || shared) return std::unexpected(fail("HelloRetryRequest for a group it may not ask for"));
      retried = true;
      // The transcript restarts from a hash of the first hello.
      transcript = std::make_unique<crypto::TranscriptHash>(suite->hash);
      const std::string h1 = crypto::digest(suite->hash, firstHello);
      transcript->add(handshakeHeader(254, h1.size()) + h1);
      transcript->add(m.whole);
      shape.shareGroups = {sh.group};
      if (auto made = makeShares(shape.shareGroups); !made) return made;
      auto second = buildHello(std::string(sh.cookie));
      if (!second) return std::unexpected(second.error());
      hello = std::move(*second);
      transcript->add(hello);
      appendPlainRecord(out, ContentType::changeCipherSpec, "\x01");
      sentCcs = true;
      appendPlainRecord(out, ContentType::handshake, hello);
      return {};
    }

    const crypto::KeyExchange* kx = nullptr;
    for (const auto& k : shares)
      if (k->group() == sh.group) kx = k.get();
    if (!kx) return std::unexpected(fail("the server answered a group we sent no share for"));
    auto agreed = kx->agree(sh.keyExchange);
    if (!agreed) return std::unexpected(fail("the server's key share is not valid"));
    const crypto::Secret shared(std::move(*agreed));
    group = sh.group;
    if (!transcript) {
      transcript = std::make_unique<crypto::TranscriptHash>(suite->hash);
      transcript->add(hello);
    }
    transcript->add(m.whole);
    schedule = std::make_unique<crypto::Tls13Schedule>(suite->hash);
    schedule->handshake(shared, transcript->current());
    log("CLIENT_HANDSHAKE_TRAFFIC_SECRET", schedule->clientHandshake);
    log("SERVER_HANDSHAKE_TRAFFIC_SECRET", schedule->serverHandshake);
    reader = std::make_unique<RecordCipher>(*suite, schedule->serverHandshake);
    phase = Phase::encryptedExtensions;
    return {};
  }

  Result<void> onEncryptedExtensions(const HandshakeMessage& m) {
    std::vector<Extension> exts;
    // Same layout as the tail of a hello: a 16-bit list of extensions.
    std::string_view b = m.body;
    if (b.size() < 2 || be(b.substr(0, 2)) != b.size() - 2)
      return std::unexpected(fail("malformed EncryptedExtensions"));
    b.remove_prefix(2);
    while (!b.empty()) {
      if (b.size() < 4) return std::unexpected(fail("malformed EncryptedExtensions"));
      const auto type = be(b.substr(0, 2));
      const auto len = be(b.substr(2, 2));
      if (b.size() < 4 + len) return std::unexpected(fail("malformed EncryptedExtensions"));
      std::string_view body = b.substr(4, len);
      if (type == ext::alpn && body.size() >= 3) alpn = std::string(body.substr(3, static_cast<std::uint8_t>(body[2])));
      b.remove_prefix(4 + len);
    }
    transcript->add(m.whole);
    phase = Phase::certificate;
    return {};
  }

  /// A CompressedCertificate (RFC 8879) with an algorithm we offered, as
  /// the Certificate body it stands for.
  Result<std::string> decompressCertificate(std::string_view b) {
    if (b.size() < 8) return std::unexpected(fail("malformed CompressedCertificate"));
    const auto algorithm = static_cast<std::uint16_t>(be(b.substr(0, 2)));
    const std::size_t length = be(b.substr(2, 3));
    const std::size_t compressedLength = be(b.substr(5, 3));
    if (compressedLength != b.size() - 8 || length == 0 || length > (1u << 18))
      return std::unexpected(fail("malformed CompressedCertificate"));
    const auto& offered = shape.certificateCompression;
    if (std::find(offered.begin(), offered.end(), algorithm) == offered.end())
      return std::unexpected(fail("the server compressed its certificate with an algorithm we did not offer"));
    std::string out(length, '\0');
    const std::string_view data = b.substr(8);
    bool ok = false;
    if (algorithm == 0x0002) {
      std::size_t size = out.size();
      ok = BrotliDecoderDecompress(data.size(), reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                   reinterpret_cast<std::uint8_t*>(out.data())) == BROTLI_DECODER_RESULT_SUCCESS &&
           size == length;
    } else if (algorithm == 0x0001) {
      uLongf size = out.size();
      ok = uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                      data.size()) == Z_OK &&
           size == length;
    } else if (algorithm == 0x0003) {
      const std::size_t size = ZSTD_decompress(out.data(), out.size(), data.data(), data.size());
      ok = !ZSTD_isError(size) && size == length;
    }
    if (!ok) return std::unexpected(fail("the server's compressed certificate does not decompress"));
    return out;
  }

  Result<void> onCertificate(const HandshakeMessage& m) {
    std::string_view b = m.body;
    if (b.empty()) return std::unexpected(fail("malformed Certificate"));
    const std::size_t ctx = static_cast<std::uint8_t>(b[0]);
    if (b.size() < 1 + ctx + 3) return std::unexpected(fail("malformed Certificate"));
    b.remove_prefix(1 + ctx);
    if (be(b.substr(0, 3)) != b.size() - 3) return std::unexpected(fail("malformed Certificate"));
    b.remove_prefix(3);
    chain.clear();
    while (!b.empty()) {
      if (b.size() < 3) return std::unexpected(fail("malformed Certificate"));
      const auto len = be(b.substr(0, 3));
      if (len == 0 || b.size() < 3 + len + 2) return std::unexpected(fail("malformed Certificate"));
      chain.emplace_back(b.substr(3, len));
      b.remove_prefix(3 + len);
      const auto extLen = be(b.substr(0, 2));
      if (b.size() < 2 + extLen) return std::unexpected(fail("malformed Certificate"));
      b.remove_prefix(2 + extLen);
    }
    if (chain.empty()) return std::unexpected(fail("the server sent no certificate"));
    if (options.checkCertificate) {
      auto judged = options.checkCertificate(chain);
      if (!judged) {
        phase = Phase::closed;
        return std::unexpected(judged.error());
      }
    }
    transcript->add(m.whole);
    phase = Phase::certificateVerify;
    return {};
  }

  Result<void> onCertificateVerify(const HandshakeMessage& m) {
    std::string_view b = m.body;
    if (b.size() < 4 || be(b.substr(2, 2)) != b.size() - 4) return std::unexpected(fail("malformed CertificateVerify"));
    const auto scheme = static_cast<std::uint16_t>(be(b.substr(0, 2)));
    const auto& offered = shape.signatureAlgorithms;
    const auto& extra = options.extraSignatureSchemes;
    if (std::find(offered.begin(), offered.end(), scheme) == offered.end() &&
        std::find(extra.begin(), extra.end(), scheme) == extra.end())
      return std::unexpected(fail("the server signed with a scheme we did not offer"));
    std::string content(64, ' ');
    content += "TLS 1.3, server CertificateVerify";
    content.push_back('\0');
    content += transcript->current();
    if (!crypto::verifyHandshakeSignature(chain.front(), scheme, content, b.substr(4)))
      return std::unexpected(fail("the server's CertificateVerify does not check"));
    transcript->add(m.whole);
    phase = Phase::finished;
    return {};
  }

  Result<void> onFinished(const HandshakeMessage& m, std::string& out) {
    const std::string expected = schedule->finished(schedule->serverHandshake, transcript->current());
    if (m.body.size() != expected.size() || CRYPTO_memcmp(m.body.data(), expected.data(), expected.size()) != 0)
      return std::unexpected(fail("the server's Finished does not check"));
    transcript->add(m.whole);
    schedule->application(transcript->current());
    log("CLIENT_TRAFFIC_SECRET_0", schedule->clientApplication);
    log("SERVER_TRAFFIC_SECRET_0", schedule->serverApplication);

    // Our flight goes out in one write: CCS (once), [Certificate], Finished.
    if (!sentCcs) {
      appendPlainRecord(out, ContentType::changeCipherSpec, "\x01");
      sentCcs = true;
    }
    RecordCipher hsWriter(*suite, schedule->clientHandshake);
    if (certificateRequested) {
      std::string cert = handshakeHeader(msg::certificate, 1 + certificateRequestContext.size() + 3);
      cert.push_back(static_cast<char>(certificateRequestContext.size()));
      cert += certificateRequestContext;
      cert.append(3, '\0');
      transcript->add(cert);
      hsWriter.seal(out, ContentType::handshake, cert);
    }
    const std::string verify = schedule->finished(schedule->clientHandshake, transcript->current());
    std::string fin = handshakeHeader(msg::finished, verify.size()) + verify;
    transcript->add(fin);
    hsWriter.seal(out, ContentType::handshake, fin);

    reader = std::make_unique<RecordCipher>(*suite, schedule->serverApplication);
    writer = std::make_unique<RecordCipher>(*suite, schedule->clientApplication);
    // The record ciphers hold what is still needed; no resumption or
    // exporter ever asks for the rest.
    for (crypto::Secret* s : {&schedule->handshakeSecret, &schedule->clientHandshake, &schedule->serverHandshake,
                              &schedule->masterSecret, &schedule->clientApplication, &schedule->serverApplication})
      s->wipe();
    shares.clear();
    phase = Phase::established;
    return {};
  }

  Result<void> onPostHandshake(const HandshakeMessage& m) {
    if (m.type == msg::newSessionTicket) return {};  // no resumption: tickets are dropped
    if (m.type == msg::keyUpdate) {
      if (m.body.size() != 1 || static_cast<std::uint8_t>(m.body[0]) > 1)
        return std::unexpected(fail("malformed KeyUpdate"));
      reader = std::make_unique<RecordCipher>(*suite, reader->nextSecret());
      if (m.body[0] == 1) keyUpdateDue = true;
      return {};
    }
    return std::unexpected(fail("unexpected handshake message " + std::to_string(m.type) + " after the handshake"));
  }

  Result<void> onHandshakeMessage(const HandshakeMessage& m, std::string& out) {
    switch (phase) {
      case Phase::serverHello:
        if (m.type != msg::serverHello) break;
        return onServerHello(m, out);
      case Phase::encryptedExtensions:
        if (m.type != msg::encryptedExtensions) break;
        return onEncryptedExtensions(m);
      case Phase::certificate:
        if (m.type == msg::certificateRequest) {
          if (m.body.empty() || m.body.size() < 1u + static_cast<std::uint8_t>(m.body[0]))
            return std::unexpected(fail("malformed CertificateRequest"));
          certificateRequested = true;
          certificateRequestContext = std::string(m.body.substr(1, static_cast<std::uint8_t>(m.body[0])));
          transcript->add(m.whole);
          return {};
        }
        if (m.type == msg::compressedCertificate) {
          // The transcript keeps the message as sent; the chain is read from
          // what it decompresses to.
          auto body = decompressCertificate(m.body);
          if (!body) return std::unexpected(body.error());
          HandshakeMessage plain = m;
          plain.body = *body;
          return onCertificate(plain);
        }
        if (m.type != msg::certificate) break;
        return onCertificate(m);
      case Phase::certificateVerify:
        if (m.type != msg::certificateVerify) break;
        return onCertificateVerify(m);
      case Phase::finished:
        if (m.type != msg::finished) break;
        return onFinished(m, out);
      case Phase::established:
        return onPostHandshake(m);
      case Phase::closed:
        break;
    }
    return std::unexpected(fail("unexpected handshake message " + std::to_string(m.type)));
  }

  Result<void> onHandshakeBytes(std::string_view bytes, std::string& out) {
    handshake.append(bytes);
    std::size_t used = 0;
    for (;;) {
      HandshakeMessage m;
      const Parse p = nextHandshakeMessage(std::string_view(handshake).substr(used), m);
      if (p == Parse::needMore) break;
      if (p == Parse::bad) return std::unexpected(fail("malformed handshake message"));
      const Phase before = phase;
      auto done = onHandshakeMessage(m, out);
      if (!done) return done;
      used += m.whole.size();
      // A message may not straddle a change of keys: what follows it in the
      // same record was sealed under keys that no longer hold (RFC 8446
      // section 5.1).
      const bool keysChanged = (before == Phase::serverHello && phase != Phase::serverHello) ||
                               (before == Phase::finished && phase == Phase::established) ||
                               (before == Phase::established && m.type == msg::keyUpdate);
      if (keysChanged && used != handshake.size())
        return std::unexpected(fail("handshake data after a change of keys in the same record (unexpected_message)"));
    }
    handshake.erase(0, used);
    return {};
  }

  /// A record's content once opened (or a plain handshake record's body).
  /// Application data goes to `app`; the bulk reader keeps it in place and
  /// passes none.
  Result<bool> onPlaintext(std::uint8_t type, std::string_view body, std::string& out, std::string* app) {
    switch (type) {
      case static_cast<std::uint8_t>(ContentType::handshake): {
        if (body.empty()) return std::unexpected(fail("empty handshake record"));
        auto done = onHandshakeBytes(body, out);
        if (!done) return std::unexpected(done.error());
        return true;
      }
      case static_cast<std::uint8_t>(ContentType::alert): {
        // Anything but level and description is malformed, never a close.
        if (body.size() != 2) return std::unexpected(fail("malformed alert (decode_error)"));
        const std::uint8_t code = static_cast<std::uint8_t>(body[1]);
        if (code == alert::closeNotify && phase == Phase::established) {
          phase = Phase::closed;
          return true;
        }
        return std::unexpected(fail("the server sent " + alertName(code)));
      }
      case static_cast<std::uint8_t>(ContentType::applicationData):
        if (phase != Phase::established) return std::unexpected(fail("application data before the handshake ended"));
        // Empty records are legal padding; nothing to hand on.
        if (app) app->append(body);
        return true;
      default:
        return std::unexpected(fail("unexpected record type " + std::to_string(type)));
    }
  }
};

Client::Client(ClientOptions options) : s_(std::make_unique<State>()) {
  s_->options = std::move(options);
}
Client::~Client() = default;

Result<std::string> Client::start() {
  auto& s = *s_;
  // Without a judge of the certificate any server would do.
  if (!s.options.checkCertificate) return std::unexpected(s.fail("no certificate check for the server"));
  RandomSource draw = [&s] { return s.draw(); };
  s.shape = shapeFor(s.options.fingerprint, draw);
  s.random.resize(32);
  for (auto& c : s.random) c = static_cast<char>(s.draw());
  if (auto made = s.makeShares(s.shape.shareGroups); !made) return std::unexpected(made.error());
  auto hello = s.buildHello({});
  if (!hello) return std::unexpected(hello.error());
  s.hello = std::move(*hello);
  s.firstHello = s.hello;
  std::string out;
  // The first hello's record says TLS 1.0, as browsers do.
  appendPlainRecord(out, ContentType::handshake, s.hello, 0x0301);
  return out;
}

void Client::feed(std::string_view data) {
  s_->in.append(data);
}

Result<bool> Client::step(std::string& out, std::string& app) {
  auto& s = *s_;
  if (s.phase == Phase::closed) return false;
  Record rec;
  const Parse p = parseRecord(s.in, rec);
  if (p == Parse::needMore) return false;
  if (p == Parse::bad) return std::unexpected(s.fail("record too long"));
  const std::size_t size = rec.size;
  const std::uint8_t outer = rec.type;
  std::string header = s.in.substr(0, kRecordHeaderSize);
  std::string body(rec.body);
  s.in.erase(0, size);

  const bool keys = s.reader != nullptr;
  if (outer == static_cast<std::uint8_t>(ContentType::changeCipherSpec)) {
    // Middlebox compatibility: one plain CCS between the first ServerHello
    // and the server's Finished, body exactly 1, never hashed.
    if (body != "\x01" || s.phase == Phase::established || (s.phase == Phase::serverHello && !s.retried))
      return std::unexpected(s.fail("unexpected change_cipher_spec"));
    return true;
  }
  if (outer == static_cast<std::uint8_t>(ContentType::alert) && !keys) {
    if (body.size() != 2) return std::unexpected(s.fail("malformed alert (decode_error)"));
    const std::uint8_t code = static_cast<std::uint8_t>(body[1]);
    return std::unexpected(s.fail("the server sent " + alertName(code)));
  }
  std::uint8_t type = outer;
  if (keys) {
    if (outer != static_cast<std::uint8_t>(ContentType::applicationData))
      return std::unexpected(s.fail("unprotected record after the keys changed"));
    if (!s.reader->open(header, body, type)) return std::unexpected(s.fail("a record does not decrypt"));
    if (body.size() > kMaxPlaintext) return std::unexpected(s.fail("record too long"));
  } else if (outer != static_cast<std::uint8_t>(ContentType::handshake)) {
    return std::unexpected(s.fail("unexpected record type " + std::to_string(outer)));
  }

  return s.onPlaintext(type, body, out, &app);
}

Result<std::size_t> Client::openRecord(std::string_view record, char* content, std::string& out) {
  auto& s = *s_;
  if (s.phase != Phase::established || record.size() < kRecordHeaderSize)
    return std::unexpected(s.fail("a record outside an established session"));
  if (static_cast<std::uint8_t>(record[0]) != static_cast<std::uint8_t>(ContentType::applicationData))
    return std::unexpected(s.fail("unprotected record after the keys changed"));
  const std::string_view header = record.substr(0, kRecordHeaderSize);
  std::size_t len = 0;
  std::uint8_t type = 0;
  if (!s.reader->openTo(header, record.data() + kRecordHeaderSize, record.size() - kRecordHeaderSize, content, len,
                        type))
    return std::unexpected(s.fail("a record does not decrypt"));
  if (len > kMaxPlaintext) return std::unexpected(s.fail("record too long"));
  if (type == static_cast<std::uint8_t>(ContentType::applicationData)) return len;
  auto done = s.onPlaintext(type, std::string_view(content, len), out, nullptr);
  if (!done) return std::unexpected(done.error());
  return 0;
}

bool Client::established() const {
  return s_->phase == Phase::established;
}
bool Client::closed() const {
  return s_->phase == Phase::closed;
}

bool Client::olderVersion() const {
  return s_->olderVersion;
}

bool Client::keyUpdateDue() const {
  return s_->keyUpdateDue;
}

void Client::seal(std::string& out, std::string_view data) {
  if (s_->keyUpdateDue) {
    s_->keyUpdateDue = false;
    s_->writer->seal(out, ContentType::handshake, handshakeHeader(msg::keyUpdate, 1) + std::string(1, '\0'));
    s_->writer = std::make_unique<RecordCipher>(*s_->suite, s_->writer->nextSecret());
  }
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), kMaxPlaintext);
    s_->writer->seal(out, ContentType::applicationData, data.substr(0, n));
    data.remove_prefix(n);
  }
}

void Client::closeNotify(std::string& out) {
  if (s_->writer) s_->writer->seal(out, ContentType::alert, std::string_view("\x01\x00", 2));
}

const std::string& Client::alpn() const {
  return s_->alpn;
}
std::uint16_t Client::cipherSuite() const {
  return s_->suite ? s_->suite->id : 0;
}
std::uint16_t Client::group() const {
  return s_->group;
}
const std::string& Client::clientHello() const {
  return s_->hello;
}

std::string Client::takeUnprocessed() {
  std::string out;
  out.swap(s_->in);
  return out;
}

}  // namespace korvid::engine::proto::tls
