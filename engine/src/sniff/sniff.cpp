#include "sniff/sniff.h"
#include "korvid/common/text.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

namespace korvid::engine::sniff {

namespace {

// Host names only: anything else in a Host header or SNI is not a name we route by.
bool plausibleName(std::string_view s) {
  // 253 is the longest a DNS name can be in text form. The colon is let through below for IPv6
  // literals from a Host header.
  if (s.empty() || s.size() > 253) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == ':';
  });
}

Result needMore() {
  Result r;
  r.status = Status::needMore;
  return r;
}

Result found(std::string domain, const char* protocol) {
  return Result{Status::found, common::asciiLower(domain), protocol};
}

// Reads big-endian fields off the front of a view. A read that does not fit returns false and
// consumes nothing, so the caller can still look at what is left. It copies no data, so the bytes
// must outlive the cursor and the views it hands out.
class Cursor {
 public:
  explicit Cursor(std::string_view d) : d_(d) {}
  bool u8(unsigned& v) {
    if (d_.size() < 1) return false;
    v = static_cast<unsigned char>(d_[0]);
    d_.remove_prefix(1);
    return true;
  }
  bool u16(unsigned& v) {
    if (d_.size() < 2) return false;
    v = static_cast<unsigned char>(d_[0]) << 8 | static_cast<unsigned char>(d_[1]);
    d_.remove_prefix(2);
    return true;
  }
  bool u24(unsigned& v) {
    if (d_.size() < 3) return false;
    v = static_cast<unsigned char>(d_[0]) << 16 | static_cast<unsigned char>(d_[1]) << 8 |
        static_cast<unsigned char>(d_[2]);
    d_.remove_prefix(3);
    return true;
  }
  bool bytes(std::size_t n, std::string_view& out) {
    if (d_.size() < n) return false;
    out = d_.substr(0, n);
    d_.remove_prefix(n);
    return true;
  }
  bool skip(std::size_t n) {
    std::string_view ignored;
    return bytes(n, ignored);
  }
  // QUIC variable-length integer.
  bool varint(std::uint64_t& v) {
    if (d_.empty()) return false;
    auto first = static_cast<unsigned char>(d_[0]);
    // The top two bits give the length as a power of two: 1, 2, 4 or 8 bytes. For 0x41 0x02 the
    // length is 2, the first byte leaves 1, and the value is 1 << 8 | 2 = 258.
    std::size_t len = std::size_t{1} << (first >> 6);
    if (d_.size() < len) return false;
    v = first & 0x3f;
    for (std::size_t i = 1; i < len; ++i) v = v << 8 | static_cast<unsigned char>(d_[i]);
    d_.remove_prefix(len);
    return true;
  }
  std::string_view rest() const { return d_; }
  bool empty() const { return d_.empty(); }

 private:
  std::string_view d_;
};

}  // namespace

Result sniffHttp(std::string_view data) {
  static constexpr std::string_view methods[] = {"GET ",   "POST ",    "HEAD ",  "PUT ",  "DELETE ",
                                                 "PATCH ", "OPTIONS ", "TRACE ", "CONNECT "};
  bool method = false;
  for (auto m : methods) {
    std::size_t n = std::min(m.size(), data.size());
    if (data.substr(0, n) == m.substr(0, n)) {
      method = true;
      if (data.size() < m.size()) return needMore();
      break;
    }
  }
  if (!method) return Result{};
  std::size_t pos = data.find("\r\n");
  while (pos != std::string_view::npos) {
    std::size_t start = pos + 2;
    std::size_t end = data.find("\r\n", start);
    if (end == std::string_view::npos) break;
    if (end == start) return Result{};  // end of headers without Host
    std::string_view line = data.substr(start, end - start);
    if (auto colon = line.find(':');
        colon != std::string_view::npos && common::asciiLower(line.substr(0, colon)) == "host") {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      std::string host(value);
      if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string::npos) return Result{};
        host = host.substr(1, close - 1);
      } else if (auto c = host.rfind(':'); c != std::string::npos) {
        host.resize(c);
      }
      if (!plausibleName(host)) return Result{};
      return found(host, "http");
    }
    pos = end;
  }
  return needMore();
}

// Takes a handshake message without its record header. Running out of bytes before the declared
// length is reached means needMore; running out inside the complete body means the message is
// malformed and gives an empty result.
Result serverNameOfClientHello(std::string_view message) {
  Cursor c(message);
  unsigned type, length;
  if (!c.u8(type)) return needMore();
  if (type != 1) return Result{};
  if (!c.u24(length)) return needMore();
  std::string_view body;
  if (!c.bytes(length, body)) return needMore();
  Cursor h(body);
  unsigned v, n;
  // The fields before the extensions are skipped by their lengths: version and 32 random bytes,
  // then session id, cipher suites and compression methods. The cipher suites have a two-byte
  // length, the other two a one-byte length.
  if (!h.u16(v) || !h.skip(32)) return Result{};
  if (!h.u8(n) || !h.skip(n)) return Result{};
  if (!h.u16(n) || !h.skip(n)) return Result{};
  if (!h.u8(n) || !h.skip(n)) return Result{};
  std::string_view exts;
  if (!h.u16(n) || !h.bytes(n, exts)) return Result{};
  Cursor e(exts);
  while (!e.empty()) {
    unsigned extType, extLen;
    std::string_view ext;
    if (!e.u16(extType) || !e.u16(extLen) || !e.bytes(extLen, ext)) return Result{};
    // Extension 0 is server_name. Others have already been consumed whole, so continuing lands on
    // the next header.
    if (extType != 0) continue;
    Cursor s(ext);
    unsigned listLen;
    std::string_view list;
    if (!s.u16(listLen) || !s.bytes(listLen, list)) return Result{};
    Cursor l(list);
    while (!l.empty()) {
      unsigned nameType, nameLen;
      std::string_view name;
      if (!l.u8(nameType) || !l.u16(nameLen) || !l.bytes(nameLen, name)) return Result{};
      // Name type 0 is a host name. A colon is refused here because the extension carries names,
      // not address literals.
      if (nameType == 0 && plausibleName(name) && name.find(':') == std::string_view::npos) {
        return found(std::string(name), "tls");
      }
    }
    // The first server_name extension decides; later extensions are not searched.
    return Result{};
  }
  return Result{};
}

Result sniffTls(std::string_view data) {
  Cursor c(data);
  unsigned type, major, minor, length;
  if (!c.u8(type)) return needMore();
  // 0x16 is the record type for handshake messages; the major version 3 checked below is shared by
  // the SSL 3.0 and TLS record formats.
  if (type != 0x16) return Result{};
  if (!c.u8(major)) return needMore();
  if (major != 3) return Result{};
  if (!c.u8(minor) || !c.u16(length)) return needMore();
  std::string_view record;
  // A failed read leaves the cursor in place, so rest() still holds the part of the record that
  // has arrived. Other handshake types can be turned down without waiting for the whole record.
  if (!c.bytes(length, record)) {
    // The first handshake bytes already show whether this is a ClientHello.
    if (!c.rest().empty() && static_cast<unsigned char>(c.rest()[0]) != 1) return Result{};
    return needMore();
  }
  auto r = serverNameOfClientHello(record);
  // A ClientHello longer than one record is not looked at further.
  if (r.status == Status::needMore) return Result{};
  return r;
}

namespace {

using Bytes = std::vector<unsigned char>;

Bytes hmacSha256(const Bytes& key, const Bytes& data) {
  Bytes out(32);
  unsigned len = 32;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

// HKDF-Expand-Label (TLS 1.3) for outputs of at most 32 bytes.
Bytes expandLabel(const Bytes& secret, std::string_view label, std::size_t length) {
  // Builds the HkdfLabel structure: two length bytes, the label with its size, and an empty
  // context. For "quic key" and 16 bytes that is 00 10, 0e, "tls13 quic key", 00, followed by the
  // counter 01.
  std::string full = "tls13 " + std::string(label);
  Bytes info;
  info.push_back(static_cast<unsigned char>(length >> 8));
  info.push_back(static_cast<unsigned char>(length));
  info.push_back(static_cast<unsigned char>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  info.push_back(1);  // HKDF-Expand's first block counter
  // One HMAC block gives 32 bytes, which is why longer outputs are out of reach; shorter ones are
  // its leading bytes.
  Bytes t = hmacSha256(secret, info);
  t.resize(length);
  return t;
}

// Encrypts exactly one 16-byte block, which is what QUIC header protection needs. Padding is off
// so that no extra block is produced.
bool aesEcb(const Bytes& key, const unsigned char* in, unsigned char* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, out, &len, in, 16) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// Expects the ciphertext with its 16-byte tag at the end, a 16-byte key and a 12-byte nonce. The
// plaintext is returned only if the final call confirms the tag over both the data and aad;
// otherwise nothing is.
std::optional<Bytes> aesGcmOpen(const Bytes& key, const Bytes& nonce, std::string_view aad, std::string_view sealed) {
  if (sealed.size() < 16) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(sealed.size() - 16);
  int len = 0, fin = 0;
  // OpenSSL takes the tag through a non-const pointer, though setting it only reads the bytes.
  auto* tag = reinterpret_cast<unsigned char*>(const_cast<char*>(sealed.data() + sealed.size() - 16));
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(sealed.data()),
                              static_cast<int>(out.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

// Derives the client's Initial keys in the chain QUIC defines: the version's salt and the
// destination connection id give the initial secret, that gives the client secret, and that gives
// the 16-byte key, 12-byte iv and 16-byte header protection key. No secret input is involved,
// which is why an observer can compute them. Versions 1 and 2 differ in salt and labels.
QuicKeys quicClientKeys(std::string_view dcid, bool v2) {
  static const unsigned char saltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                         0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
  static const unsigned char saltV2[] = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                                         0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};
  const unsigned char* salt = v2 ? saltV2 : saltV1;
  Bytes initialSecret = hmacSha256(Bytes(salt, salt + 20), Bytes(dcid.begin(), dcid.end()));
  Bytes client = expandLabel(initialSecret, "client in", 32);
  auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  return QuicKeys{text(expandLabel(client, v2 ? "quicv2 key" : "quic key", 16)),
                  text(expandLabel(client, v2 ? "quicv2 iv" : "quic iv", 12)),
                  text(expandLabel(client, v2 ? "quicv2 hp" : "quic hp", 16))};
}

Result sniffQuic(std::string_view d) {
  Cursor c(d);
  unsigned first;
  // Initial packets have the long-header bit 0x80 and the fixed bit 0x40 set.
  if (!c.u8(first) || !(first & 0x80) || !(first & 0x40)) return Result{};
  std::string_view ver;
  if (!c.bytes(4, ver)) return Result{};
  std::uint32_t version = 0;
  for (unsigned char b : ver) version = version << 8 | b;
  // The two type bits for an Initial packet are 0 in version 1 and 1 in version 2.
  unsigned initialType;
  if (version == 1) initialType = 0;
  else if (version == 0x6b3343cf) initialType = 1;
  else return Result{};
  if (((first >> 4) & 3) != initialType) return Result{};
  unsigned dcidLen, scidLen;
  std::string_view dcid;
  if (!c.u8(dcidLen) || dcidLen > 20 || !c.bytes(dcidLen, dcid)) return Result{};
  if (!c.u8(scidLen) || scidLen > 20 || !c.skip(scidLen)) return Result{};
  std::uint64_t tokenLen, length;
  if (!c.varint(tokenLen) || tokenLen > c.rest().size() || !c.skip(tokenLen)) return Result{};
  // The length covers packet number, payload and tag. At least 20 bytes are needed because the
  // sample below takes 16 bytes starting 4 after the packet number's offset.
  if (!c.varint(length) || length > c.rest().size() || length < 20) return Result{};
  const std::size_t pnOffset = d.size() - c.rest().size();

  auto keys = quicClientKeys(dcid, version != 1);
  Bytes key(keys.key.begin(), keys.key.end()), iv(keys.iv.begin(), keys.iv.end()), hp(keys.hp.begin(), keys.hp.end());

  unsigned char mask[16];
  // The sample position assumes a four-byte packet number, since the real length is still masked
  // at this point.
  if (!aesEcb(hp, reinterpret_cast<const unsigned char*>(d.data() + pnOffset + 4), mask)) return Result{};
  std::string header(d.substr(0, pnOffset + 4));
  // In a long header only the low four bits of the first byte are masked. The lowest two of them
  // then hold the packet number length minus one, so 01 means two bytes.
  header[0] = static_cast<char>(static_cast<unsigned char>(header[0]) ^ (mask[0] & 0x0f));
  std::size_t pnLen = (static_cast<unsigned char>(header[0]) & 3) + 1;
  // The unmasked header, up to and including the packet number, is the associated data of the
  // decryption. A wrong byte here would make the tag check fail.
  header.resize(pnOffset + pnLen);
  std::uint64_t pn = 0;
  for (std::size_t i = 0; i < pnLen; ++i) {
    header[pnOffset + i] = static_cast<char>(static_cast<unsigned char>(header[pnOffset + i]) ^ mask[1 + i]);
    pn = pn << 8 | static_cast<unsigned char>(header[pnOffset + i]);
  }
  Bytes nonce = iv;
  // The packet number is XORed right-aligned into the iv: 0x0102 changes byte 11 by 02 and byte 10
  // by 01.
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<unsigned char>(pn >> (8 * i));
  // The length field bounds the ciphertext, so further packets in the same datagram stay out of
  // it.
  auto plain = aesGcmOpen(key, nonce, header, d.substr(pnOffset + pnLen, length - pnLen));
  if (!plain) return Result{};

  // Reassemble the CRYPTO stream from offset 0; browsers scatter it.
  std::map<std::uint64_t, std::string_view> pieces;
  Cursor f(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  while (!f.empty()) {
    std::uint64_t type;
    if (!f.varint(type)) return Result{};
    if (type == 0x00 || type == 0x01) continue;  // PADDING, PING
    if (type == 0x02 || type == 0x03) {          // ACK
      std::uint64_t largest, delay, count, firstRange, gap, range;
      if (!f.varint(largest) || !f.varint(delay) || !f.varint(count) || !f.varint(firstRange)) return Result{};
      // The ranges are read only to get past them. Each round consumes bytes or returns, so a huge
      // count ends with the data.
      for (std::uint64_t i = 0; i < count; ++i) {
        if (!f.varint(gap) || !f.varint(range)) return Result{};
      }
      if (type == 0x03) {
        std::uint64_t a, b, e;
        if (!f.varint(a) || !f.varint(b) || !f.varint(e)) return Result{};
      }
      continue;
    }
    if (type == 0x06) {
      std::uint64_t offset, len;
      std::string_view data;
      if (!f.varint(offset) || !f.varint(len) || !f.bytes(len, data)) return Result{};
      // The pieces are views into plain, which must stay alive and unchanged until the stream is
      // built. The map orders them by offset, however they arrived.
      pieces[offset] = data;
      continue;
    }
    if (type == 0x1c) break;  // CONNECTION_CLOSE: nothing more of interest
    // The length of an unknown frame can't be told, so nothing after it could be read.
    return Result{};
  }
  std::string stream;
  for (const auto& [offset, data] : pieces) {
    // A gap ends the usable stream, because the parser needs contiguous bytes from offset 0.
    if (offset > stream.size()) break;
    // Appends only what is new: with 10 bytes in the stream, a piece of 8 at offset 6 loses its
    // first 4 and brings the total to 14.
    if (offset + data.size() > stream.size()) stream.append(data.substr(stream.size() - offset));
  }
  auto r = serverNameOfClientHello(stream);
  if (r.status == Status::found) r.protocol = "quic";
  // The rest of the ClientHello may be in another datagram, which is not combined with this one,
  // so waiting would not help.
  if (r.status == Status::needMore) r.status = Status::notThis;
  return r;
}

}  // namespace korvid::engine::sniff
