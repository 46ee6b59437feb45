/*
 * Seals and opens Shadowsocks traffic for TCP streams and UDP datagrams, in the older AEAD form
 * and the 2022 form. A method name selects cipher and key length, the password becomes a master
 * key, and that key with a salt or session id gives the subkey; 2022 ChaCha20 datagrams use the
 * master key directly. On TCP, a sealer and an opener each hold a nonce counter that moves once
 * per sealed piece, so pieces must be processed in stream order, once each. UDP functions keep no
 * state and handle each datagram alone.
 */
#include "proto/shadowsocks.h"

#include <cstring>

#include "crypto/blake3.h"

namespace korvid::engine::proto {

namespace {

std::uint8_t* u8(std::string& s) { return reinterpret_cast<std::uint8_t*>(s.data()); }
const std::uint8_t* u8(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// Writes the most significant byte first: 0x1234 in two bytes gives 12 34.
void putBe(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::uint64_t getBe(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

// Seconds of clock difference tolerated either way in a 2022 TCP response.
constexpr std::uint64_t kTimeWindow = 30;

}  // namespace

// Counts in little-endian order and carries only when a byte wraps to zero: FF 00 becomes 00 01.
// Both ends have to step identically or the next tag fails.
void incrementNonce(std::uint8_t* nonce, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) {
    if (++nonce[i] != 0) break;
  }
}

std::optional<SsMethod> ssMethod(std::string_view name) {
  using crypto::AeadKind;
  if (name == "aes-128-gcm") return SsMethod{AeadKind::aes128gcm, 16};
  if (name == "aes-256-gcm") return SsMethod{AeadKind::aes256gcm, 32};
  if (name == "chacha20-ietf-poly1305" || name == "chacha20-poly1305") return SsMethod{AeadKind::chacha20poly1305, 32};
  if (name == "xchacha20-ietf-poly1305" || name == "xchacha20-poly1305") {
    return SsMethod{AeadKind::xchacha20poly1305, 32};
  }
  if (name == "2022-blake3-aes-128-gcm") return SsMethod{AeadKind::aes128gcm, 16, true};
  if (name == "2022-blake3-aes-256-gcm") return SsMethod{AeadKind::aes256gcm, 32, true};
  if (name == "2022-blake3-chacha20-poly1305") return SsMethod{AeadKind::chacha20poly1305, 32, true};
  return std::nullopt;
}

Result<std::string> ssMasterKey(const SsMethod& m, std::string_view password) {
  // Older methods stretch any text into a key; 2022 methods need the raw key itself, so its
  // decoded length is checked below.
  if (!m.edition2022) return crypto::evpBytesToKey(password, m.keyLen);
  // Multi-user servers take "identity:user" keys; only a single key is read here.
  if (password.find(':') != std::string_view::npos) {
    return std::unexpected(Error{"shadowsocks: multi-user keys are not supported"});
  }
  auto key = crypto::base64Decode(password);
  if (!key || key->size() != m.keyLen) {
    return std::unexpected(
        Error{"shadowsocks: the password must be a Base64 key of " + std::to_string(m.keyLen) + " bytes"});
  }
  return *key;
}

// A new salt gives a new key, which is what lets every TCP session start its nonces at zero. The
// 2022 form hashes key followed by salt with BLAKE3, the older form uses HKDF-SHA1.
std::string ssSubkey(const SsMethod& m, std::string_view key, std::string_view salt) {
  if (m.edition2022) {
    std::string material(key);
    material.append(salt);
    return crypto::blake3DeriveKey("shadowsocks 2022 session subkey", material, m.keyLen);
  }
  return crypto::hkdfSha1(key, salt, "ss-subkey", m.keyLen);
}

// The subkey is derived from the member salt_, as the parameter has been moved from; this relies
// on salt_ being declared before aead_.
SsSealer::SsSealer(const SsMethod& m, std::string_view key, std::string salt)
    : m_(m), salt_(std::move(salt)), aead_(m.kind, ssSubkey(m, key, salt_)) {}

// Appends ciphertext and tag, then steps the nonce. The data must not point into out, because the
// resize may move its buffer.
void SsSealer::sealOne(const char* data, std::size_t len, std::string& out) {
  std::size_t at = out.size();
  out.resize(at + len + crypto::kTagSize);
  aead_.seal(nonce_, {}, reinterpret_cast<const std::uint8_t*>(data), len, u8(out) + at);
  incrementNonce(nonce_, crypto::nonceSize(m_.kind));
}

void SsSealer::seal(std::string_view plain, std::string& out) {
  if (!saltSent_) {
    out += salt_;
    saltSent_ = true;
  }
  std::size_t max = m_.edition2022 ? kSs2022MaxChunk : kSsMaxChunk;
  // Room for the chunks' overhead: two length bytes and two tags each.
  out.reserve(out.size() + plain.size() + (plain.size() / max + 1) * (2 + 2 * crypto::kTagSize));
  while (!plain.empty()) {
    std::size_t n = std::min(plain.size(), max);
    // Length and payload are sealed separately, so a chunk uses two nonces. With the older limit,
    // 20000 bytes go out as chunks of 16383 and 3617.
    char len[2] = {static_cast<char>(n >> 8), static_cast<char>(n)};
    sealOne(len, 2, out);
    sealOne(plain.data(), n, out);
    plain.remove_prefix(n);
  }
}

void SsSealer::sealRequest2022(std::string_view address, std::string_view payload, std::uint64_t unixTime,
                               std::size_t padding, std::string& out) {
  if (!saltSent_) {
    out += salt_;
    saltSent_ = true;
  }
  // The variable header must carry payload or padding so that its length
  // never gives away an empty request.
  if (payload.empty() && padding == 0) padding = 1;
  // Limits the first part so that the variable header's size still fits its two-byte field. A
  // 7-byte address and 100 bytes of padding leave 65535 - 7 - 2 - 100 = 65426 bytes.
  std::size_t first = std::min(payload.size(), kSs2022MaxChunk - address.size() - 2 - padding);
  std::string var(address);
  putBe(var, padding, 2);
  std::string pad(padding, '\0');
  if (padding) crypto::randomFill(u8(pad), padding);
  var += pad;
  var.append(payload.substr(0, first));
  std::string fixed;
  fixed.push_back(0);
  putBe(fixed, unixTime, 8);
  putBe(fixed, var.size(), 2);
  // The fixed header states the variable one's size, so no length chunk goes between them. The
  // peer expects these two under the first two nonces, so this must be the first sealing on the
  // object.
  sealOne(fixed.data(), fixed.size(), out);
  sealOne(var.data(), var.size(), out);
  // The rest follows as ordinary chunks; saltSent_ is already set, so the salt is not repeated.
  if (first < payload.size()) seal(payload.substr(first), out);
}

// Decrypts in place, over the ciphertext in the caller's buffer.
bool SsOpener::openOne(std::uint8_t* data, std::size_t len) {
  bool ok = aead_->open(nonce_, {}, data, len, data);
  incrementNonce(nonce_, crypto::nonceSize(m_.kind));
  return ok;
}

// Works through the buffer until a piece is incomplete, keeping progress in aead_, headerDone_ and
// pending_. It returns ok once at least one payload was opened, even if a partial chunk remains.
Parse SsOpener::open(std::string& in, std::string& out) {
  std::size_t pos = 0;
  Parse result = Parse::needMore;
  if (!aead_) {
    if (in.size() < m_.keyLen) return Parse::needMore;
    salt_ = in.substr(0, m_.keyLen);
    aead_.emplace(m_.kind, ssSubkey(m_, key_, salt_));
    pos = m_.keyLen;
  }
  // This pointer stays valid through the loop because the buffer is only shortened after it.
  auto* base = u8(in);
  const std::size_t tag = crypto::kTagSize;
  for (;;) {
    if (m_.edition2022 && !headerDone_) {
      // Type, time, echoed request salt and length: 27 bytes with a 16-byte key, 43 with a 32-byte
      // key.
      std::size_t fixed = 1 + 8 + m_.keyLen + 2;
      if (in.size() - pos < fixed + tag) break;
      if (!openOne(base + pos, fixed)) return Parse::bad;
      const std::uint8_t* h = base + pos;
      std::uint64_t t = getBe(h + 1, 8);
      if (h[0] != 1) return Parse::bad;
      // A zero now_ skips the time check. With now_ at 1000, times from 970 to 1030 pass.
      if (now_ && (t + kTimeWindow < now_ || t > now_ + kTimeWindow)) return Parse::bad;
      // Comparing the shorter length avoids reading past either salt; the size test then rejects a
      // missing or partial one, so expectResponse2022 must come before the first header.
      if (std::memcmp(h + 9, requestSalt_.data(), std::min(requestSalt_.size(), m_.keyLen)) != 0 ||
          requestSalt_.size() != m_.keyLen) {
        return Parse::bad;
      }
      pending_ = getBe(h + 9 + m_.keyLen, 2);
      pos += fixed + tag;
      headerDone_ = true;
      continue;
    }
    if (pending_ == 0) {
      if (in.size() - pos < 2 + tag) break;
      if (!openOne(base + pos, 2)) return Parse::bad;
      std::size_t n = getBe(base + pos, 2);
      // Older chunks carry 14 bits of length, so the top two are dropped: 0x4005 reads as 5.
      if (!m_.edition2022) n &= kSsMaxChunk;
      if (n == 0) return Parse::bad;
      pending_ = n;
      pos += 2 + tag;
    }
    // When the payload is still short, pending_ keeps the length already opened, so the next call
    // does not open that piece again under a later nonce.
    if (in.size() - pos < pending_ + tag) break;
    if (!openOne(base + pos, pending_)) return Parse::bad;
    out.append(in, pos, pending_);
    pos += pending_ + tag;
    pending_ = 0;
    result = Parse::ok;
  }
  // Runs on needMore too, since an opened salt, header or length must not be read twice.
  in.erase(0, pos);
  return result;
}

std::string ssUdpSeal(const SsMethod& m, std::string_view key, std::string_view salt, std::string_view address,
                      std::string_view payload) {
  std::string out(salt);
  std::size_t at = out.size();
  out.append(address);
  out.append(payload);
  out.resize(out.size() + crypto::kTagSize);
  // An all-zero nonce is used once per subkey here, so the caller must supply a fresh salt for
  // each datagram.
  std::uint8_t nonce[24] = {};
  crypto::Aead aead(m.kind, ssSubkey(m, key, salt));
  aead.seal(nonce, {}, u8(out) + at, address.size() + payload.size(), u8(out) + at);
  return out;
}

Parse ssUdpOpen(const SsMethod& m, std::string_view key, std::string_view datagram, std::string& out,
                SocksAddress& from, std::string_view& payload) {
  if (datagram.size() < m.keyLen + crypto::kTagSize) return Parse::bad;
  std::string_view salt = datagram.substr(0, m.keyLen);
  std::size_t len = datagram.size() - m.keyLen - crypto::kTagSize;
  out.assign(datagram.substr(m.keyLen));
  std::uint8_t nonce[24] = {};
  crypto::Aead aead(m.kind, ssSubkey(m, key, salt));
  if (!aead.open(nonce, {}, u8(out), len, u8(out))) return Parse::bad;
  out.resize(len);
  if (parseSocksAddress(out, from) != Parse::ok) return Parse::bad;
  // The view stays usable only while out is left unchanged.
  payload = std::string_view(out).substr(from.length);
  return Parse::ok;
}

namespace {

// 2022 UDP, AES methods: the clear 16-byte header is also the nonce source.
std::string sealAesUdp(const SsMethod& m, std::string_view psk, std::string header, std::string_view body) {
  std::string subkey = ssSubkey(m, psk, header.substr(0, 8));
  crypto::Aead aead(m.kind, subkey);
  std::string out(16, '\0');
  out.append(body);
  out.resize(out.size() + crypto::kTagSize);
  // The nonce is header bytes 4-15: the low half of the session id and the whole packet id. A
  // packet id must therefore not repeat within a session.
  aead.seal(u8(header) + 4, {}, u8(out) + 16, body.size(), u8(out) + 16);
  // The 16-byte header is exactly one AES block, encrypted under the pre-shared key rather than
  // the subkey, so the receiver can read the session id first.
  crypto::aesEcbEncrypt(psk, u8(header), u8(out));
  return out;
}

}  // namespace

std::string ss2022UdpSeal(const SsMethod& m, std::string_view psk, std::uint64_t sessionId, std::uint64_t packetId,
                          std::uint64_t unixTime, std::string_view address, std::string_view payload) {
  std::string header;
  putBe(header, sessionId, 8);
  putBe(header, packetId, 8);
  std::string body;
  body.push_back(0);
  putBe(body, unixTime, 8);
  putBe(body, 0, 2);  // no padding
  body.append(address);
  body.append(payload);
  if (m.kind != crypto::AeadKind::chacha20poly1305) return sealAesUdp(m, psk, std::move(header), body);
  // This variant sends a random 24-byte nonce in front and seals the header together with the
  // body.
  std::string out = crypto::randomBytes(24);
  std::size_t at = out.size();
  out += header;
  out += body;
  out.resize(out.size() + crypto::kTagSize);
  crypto::Aead aead(crypto::AeadKind::xchacha20poly1305, psk);
  aead.seal(u8(out), {}, u8(out) + at, header.size() + body.size(), u8(out) + at);
  return out;
}

Parse ss2022UdpOpen(const SsMethod& m, std::string_view psk, std::string_view datagram, std::string& buf,
                    Ss2022UdpReply& r) {
  const std::size_t tag = crypto::kTagSize;
  std::string header;
  if (m.kind != crypto::AeadKind::chacha20poly1305) {
    if (datagram.size() < 16 + tag) return Parse::bad;
    header.resize(16);
    crypto::aesEcbDecrypt(psk, u8(datagram), u8(header));
    std::size_t len = datagram.size() - 16 - tag;
    buf.assign(datagram.substr(16));
    crypto::Aead aead(m.kind, ssSubkey(m, psk, std::string_view(header).substr(0, 8)));
    if (!aead.open(u8(header) + 4, {}, u8(buf), len, u8(buf))) return Parse::bad;
    buf.resize(len);
  } else {
    if (datagram.size() < 24 + 16 + tag) return Parse::bad;
    std::size_t len = datagram.size() - 24 - tag;
    buf.assign(datagram.substr(24));
    crypto::Aead aead(crypto::AeadKind::xchacha20poly1305, psk);
    if (!aead.open(u8(datagram), {}, u8(buf), len, u8(buf))) return Parse::bad;
    buf.resize(len);
    // Moves the ids out so that both branches leave buf starting at the type byte.
    header = buf.substr(0, 16);
    buf.erase(0, 16);
  }
  r.serverSession = getBe(u8(header), 8);
  r.packetId = getBe(u8(header) + 8, 8);
  // type 1 | time | client session | padding length | padding | address | payload
  if (buf.size() < 1 + 8 + 8 + 2) return Parse::bad;
  const auto* p = u8(buf);
  if (p[0] != 1) return Parse::bad;
  r.time = getBe(p + 1, 8);
  r.clientSession = getBe(p + 9, 8);
  std::size_t pad = getBe(p + 17, 2);
  // The fixed fields take 1 + 8 + 8 + 2 = 19 bytes, so padding of 5 puts the address at 24.
  std::size_t at = 19 + pad;
  if (buf.size() < at) return Parse::bad;
  if (parseSocksAddress(std::string_view(buf).substr(at), r.from) != Parse::ok) return Parse::bad;
  r.payload = std::string_view(buf).substr(at + r.from.length);
  return Parse::ok;
}

}  // namespace korvid::engine::proto
