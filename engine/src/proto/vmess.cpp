#include "proto/vmess.h"

#include <vector>

#include "proto/vless.h"

namespace korvid::engine::proto {

namespace {

std::uint8_t* u8(std::string& s) { return reinterpret_cast<std::uint8_t*>(s.data()); }

// Level 0 is SHA-256; level i is HMAC keyed with keys[i-1] over level i-1.
std::string nestedHash(const std::vector<std::string_view>& keys, std::size_t level, std::string_view msg) {
  if (level == 0) return crypto::sha256(msg);
  std::string key(keys[level - 1]);
  if (key.size() > 64) key = nestedHash(keys, level - 1, key);
  key.resize(64, '\0');
  std::string inner(64, '\0'), outer(64, '\0');
  for (int i = 0; i < 64; ++i) {
    inner[i] = static_cast<char>(key[i] ^ 0x36);
    outer[i] = static_cast<char>(key[i] ^ 0x5c);
  }
  inner.append(msg);
  outer += nestedHash(keys, level - 1, inner);
  return nestedHash(keys, level - 1, outer);
}

std::string kdf16(std::string_view key, std::initializer_list<std::string_view> path) {
  return vmessKdf(key, path).substr(0, 16);
}

void putBe(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::string chachaKey(std::string_view key16) {
  std::string first = crypto::md5(key16);
  return first + crypto::md5(first);
}

crypto::Aead headerAead(std::string_view key16) { return crypto::Aead(crypto::AeadKind::aes128gcm, key16); }

}  // namespace

std::string vmessKdf(std::string_view key, std::initializer_list<std::string_view> path) {
  std::vector<std::string_view> keys{"VMess AEAD KDF"};
  keys.insert(keys.end(), path.begin(), path.end());
  return nestedHash(keys, keys.size(), key);
}

std::string vmessCmdKey(std::string_view uuid16) {
  std::string data(uuid16);
  data += "c48619fe-8f02-49e0-b9e9-edf763e17e21";
  return crypto::md5(data);
}

std::string vmessAuthId(std::string_view cmdKey, std::uint64_t unixTime, std::uint32_t random) {
  std::string block;
  putBe(block, unixTime, 8);
  putBe(block, random, 4);
  putBe(block, crypto::crc32(block), 4);
  std::string out(16, '\0');
  crypto::aesEcbEncrypt(kdf16(cmdKey, {"AES Auth ID Encryption"}), u8(block), u8(out));
  return out;
}

std::optional<VmessSecurity> vmessSecurity(std::string_view name) {
  if (name == "auto" || name == "aes-128-gcm" || name.empty()) return VmessSecurity::aes128gcm;
  if (name == "chacha20-poly1305") return VmessSecurity::chacha20poly1305;
  if (name == "none") return VmessSecurity::none;
  if (name == "zero") return VmessSecurity::zero;
  return std::nullopt;
}

VmessRequest VmessRequest::make(VmessSecurity security, std::uint8_t command, std::string host, std::uint16_t port,
                                std::uint64_t now, bool authenticatedLength) {
  VmessRequest r;
  r.bodyKey = crypto::randomBytes(16);
  r.bodyIv = crypto::randomBytes(16);
  std::string rnd = crypto::randomBytes(6);
  r.responseV = static_cast<std::uint8_t>(rnd[0]);
  r.security = security;
  r.command = command;
  r.host = std::move(host);
  r.port = port;
  r.padding = crypto::randomBytes(static_cast<std::uint8_t>(rnd[1]) % 16);
  r.connNonce = crypto::randomBytes(8);
  r.time = now;
  r.authRandom = static_cast<std::uint32_t>(static_cast<std::uint8_t>(rnd[2])) << 24 |
                 static_cast<std::uint32_t>(static_cast<std::uint8_t>(rnd[3])) << 16 |
                 static_cast<std::uint32_t>(static_cast<std::uint8_t>(rnd[4])) << 8 | static_cast<std::uint8_t>(rnd[5]);
  bool aead = security == VmessSecurity::aes128gcm || security == VmessSecurity::chacha20poly1305;
  if (security == VmessSecurity::zero) {
    r.options = 0;  // no chunks at all
  } else {
    r.options = kVmessChunkStream | kVmessChunkMasking;
    if (aead) r.options |= kVmessGlobalPadding;
    if (aead && authenticatedLength) r.options |= kVmessAuthLength;
  }
  return r;
}

std::string vmessSealHeader(std::string_view cmdKey, const VmessRequest& r) {
  std::string h;
  h.push_back(1);
  h += r.bodyIv;
  h += r.bodyKey;
  h.push_back(static_cast<char>(r.responseV));
  h.push_back(static_cast<char>(r.options));
  std::uint8_t wire = r.security == VmessSecurity::zero ? static_cast<std::uint8_t>(VmessSecurity::none)
                                                        : static_cast<std::uint8_t>(r.security);
  h.push_back(static_cast<char>(r.padding.size() << 4 | wire));
  h.push_back(0);
  h.push_back(static_cast<char>(r.command));
  h += encodePortAddress(r.host, r.port);
  h += r.padding;
  std::uint32_t fnv = 2166136261u;
  for (unsigned char c : h) fnv = (fnv ^ c) * 16777619u;
  putBe(h, fnv, 4);

  std::string authId = vmessAuthId(cmdKey, r.time, r.authRandom);
  std::string out = authId;
  std::string len;
  putBe(len, h.size(), 2);
  len.resize(2 + crypto::kTagSize);
  {
    auto aead = headerAead(kdf16(cmdKey, {"VMess Header AEAD Key_Length", authId, r.connNonce}));
    std::string nonce = vmessKdf(cmdKey, {"VMess Header AEAD Nonce_Length", authId, r.connNonce}).substr(0, 12);
    aead.seal(u8(nonce), authId, u8(len), 2, u8(len));
  }
  out += len;
  out += r.connNonce;
  std::size_t n = h.size();
  h.resize(n + crypto::kTagSize);
  {
    auto aead = headerAead(kdf16(cmdKey, {"VMess Header AEAD Key", authId, r.connNonce}));
    std::string nonce = vmessKdf(cmdKey, {"VMess Header AEAD Nonce", authId, r.connNonce}).substr(0, 12);
    aead.seal(u8(nonce), authId, u8(h), n, u8(h));
  }
  out += h;
  return out;
}

VmessBody::VmessBody(VmessSecurity security, std::uint8_t options, std::string_view key, std::string_view iv)
    : security_(security), options_(options), iv_(iv) {
  if (security == VmessSecurity::aes128gcm) aead_.emplace(crypto::AeadKind::aes128gcm, key);
  if (security == VmessSecurity::chacha20poly1305) aead_.emplace(crypto::AeadKind::chacha20poly1305, chachaKey(key));
  if (aead_ && (options & kVmessAuthLength)) {
    std::string lenKey = kdf16(key, {"auth_len"});
    if (security == VmessSecurity::aes128gcm) lenAead_.emplace(crypto::AeadKind::aes128gcm, lenKey);
    else lenAead_.emplace(crypto::AeadKind::chacha20poly1305, chachaKey(lenKey));
  }
  if (options & kVmessChunkMasking) shake_ = crypto::shake128(iv_, 4096);
}

std::uint16_t VmessBody::nextShake() {
  if (shakeAt_ + 2 > shake_.size()) shake_ = crypto::shake128(iv_, shake_.size() * 2);  // the same stream, longer
  auto v = be16(reinterpret_cast<const std::uint8_t*>(shake_.data()) + shakeAt_);
  shakeAt_ += 2;
  return v;
}

void VmessBody::nonce(std::uint32_t count, std::uint8_t* out) const {
  out[0] = static_cast<std::uint8_t>(count >> 8);
  out[1] = static_cast<std::uint8_t>(count);
  for (int i = 2; i < 12; ++i) out[i] = static_cast<std::uint8_t>(iv_[i]);
}

bool VmessBody::seal(std::string_view plain, std::string& out) {
  if (!(options_ & kVmessChunkStream)) {
    out.append(plain);
    return true;
  }
  if (aead_ && count_ >= kMaxChunks) return false;
  std::size_t padding = padded() ? nextShake() % 64 : 0;
  std::size_t tag = aead_ ? crypto::kTagSize : 0;
  std::size_t size = plain.size() + tag + padding;
  std::uint8_t n[12];
  if (lenAead_) {
    std::string len;
    putBe(len, size - tag, 2);
    len.resize(2 + crypto::kTagSize);
    nonce(lenCount_++, n);
    lenAead_->seal(n, {}, u8(len), 2, u8(len));
    out += len;
  } else {
    std::uint16_t field = static_cast<std::uint16_t>(size);
    if (options_ & kVmessChunkMasking) field ^= nextShake();
    putBe(out, field, 2);
  }
  std::size_t at = out.size();
  out.append(plain);
  if (aead_) {
    out.resize(out.size() + tag);
    nonce(count_++, n);
    aead_->seal(n, {}, u8(out) + at, plain.size(), u8(out) + at);
  }
  if (padding) {
    std::size_t p = out.size();
    out.resize(p + padding);
    crypto::randomFill(u8(out) + p, padding);
  }
  return true;
}

Parse VmessBody::open(std::string& in, std::string& out, bool& eof, bool oneChunk) {
  eof = false;
  if (!(options_ & kVmessChunkStream)) {
    if (in.empty()) return Parse::needMore;
    out += in;
    in.clear();
    return Parse::ok;
  }
  std::size_t pos = 0;
  Parse result = Parse::needMore;
  const std::size_t tag = aead_ ? crypto::kTagSize : 0;
  std::uint8_t n[12];
  for (;;) {
    if (!havePending_) {
      std::size_t sizeBytes = lenAead_ ? 2 + crypto::kTagSize : 2;
      if (in.size() - pos < sizeBytes) break;
      if (aead_ && count_ >= kMaxChunks) return Parse::bad;
      pendingPadding_ = padded() ? nextShake() % 64 : 0;
      if (lenAead_) {
        nonce(lenCount_++, n);
        if (!lenAead_->open(n, {}, u8(in) + pos, 2, u8(in) + pos)) return Parse::bad;
        pendingSize_ = be16(u8(in) + pos) + tag;
      } else {
        std::uint16_t field = be16(u8(in) + pos);
        if (options_ & kVmessChunkMasking) field ^= nextShake();
        pendingSize_ = field;
      }
      if (pendingSize_ < tag + pendingPadding_) return Parse::bad;
      havePending_ = true;
      pos += sizeBytes;
    }
    if (in.size() - pos < pendingSize_) break;
    std::size_t len = pendingSize_ - tag - pendingPadding_;
    havePending_ = false;
    if (len == 0) {
      // The empty chunk closes the stream; it is still authenticated.
      if (aead_) {
        nonce(count_++, n);
        if (!aead_->open(n, {}, u8(in) + pos, 0, u8(in) + pos)) return Parse::bad;
      }
      pos += pendingSize_;
      eof = true;
      result = Parse::ok;
      break;
    }
    if (aead_) {
      nonce(count_++, n);
      if (!aead_->open(n, {}, u8(in) + pos, len, u8(in) + pos)) return Parse::bad;
    }
    out.append(in, pos, len);
    pos += pendingSize_;
    result = Parse::ok;
    if (oneChunk) break;
  }
  in.erase(0, pos);
  return result;
}

std::string vmessResponseKey(std::string_view bodyKey) { return crypto::sha256(bodyKey).substr(0, 16); }
std::string vmessResponseIv(std::string_view bodyIv) { return crypto::sha256(bodyIv).substr(0, 16); }

Parse vmessOpenResponse(std::string_view bodyKey, std::string_view bodyIv, std::uint8_t expectedV, std::string& in) {
  const std::size_t tag = crypto::kTagSize;
  if (in.size() < 2 + tag) return Parse::needMore;
  std::string key = vmessResponseKey(bodyKey), iv = vmessResponseIv(bodyIv);
  std::string len = in.substr(0, 2 + tag);
  auto lenAead = headerAead(kdf16(key, {"AEAD Resp Header Len Key"}));
  std::string lenNonce = vmessKdf(iv, {"AEAD Resp Header Len IV"}).substr(0, 12);
  if (!lenAead.open(u8(lenNonce), {}, u8(len), 2, u8(len))) return Parse::bad;
  std::size_t n = be16(u8(len));
  if (n < 4) return Parse::bad;
  if (in.size() < 2 + tag + n + tag) return Parse::needMore;
  std::string head = in.substr(2 + tag, n + tag);
  auto aead = headerAead(kdf16(key, {"AEAD Resp Header Key"}));
  std::string nonce = vmessKdf(iv, {"AEAD Resp Header IV"}).substr(0, 12);
  if (!aead.open(u8(nonce), {}, u8(head), n, u8(head))) return Parse::bad;
  if (static_cast<std::uint8_t>(head[0]) != expectedV) return Parse::bad;
  in.erase(0, 2 + tag + n + tag);
  return Parse::ok;
}

std::string vmessSealResponse(std::string_view bodyKey, std::string_view bodyIv, std::uint8_t v) {
  std::string key = vmessResponseKey(bodyKey), iv = vmessResponseIv(bodyIv);
  std::string head{static_cast<char>(v), 0, 0, 0};
  std::string len;
  putBe(len, head.size(), 2);
  len.resize(2 + crypto::kTagSize);
  auto lenAead = headerAead(kdf16(key, {"AEAD Resp Header Len Key"}));
  std::string lenNonce = vmessKdf(iv, {"AEAD Resp Header Len IV"}).substr(0, 12);
  lenAead.seal(u8(lenNonce), {}, u8(len), 2, u8(len));
  std::size_t n = head.size();
  head.resize(n + crypto::kTagSize);
  auto aead = headerAead(kdf16(key, {"AEAD Resp Header Key"}));
  std::string nonce = vmessKdf(iv, {"AEAD Resp Header IV"}).substr(0, 12);
  aead.seal(u8(nonce), {}, u8(head), n, u8(head));
  return len + head;
}

}  // namespace korvid::engine::proto
