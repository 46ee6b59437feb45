#pragma once

// Shadowsocks AEAD framing (and the 2022 edition): pure codecs, no I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/crypto.h"
#include "korvid/engine/engine.h"
#include "proto/socks.h"

namespace korvid::engine::proto {

struct SsMethod {
  crypto::AeadKind kind;
  std::size_t keyLen;
  bool edition2022 = false;
};

/// The method by its configuration name; nullopt when unknown.
std::optional<SsMethod> ssMethod(std::string_view name);
/// The key every session key derives from: EVP_BytesToKey of the password,
/// or for 2022 methods the Base64 pre-shared key, which must have the key's
/// length. The error text never repeats the password.
Result<std::string> ssMasterKey(const SsMethod& m, std::string_view password);
/// The session subkey for one salt.
std::string ssSubkey(const SsMethod& m, std::string_view key, std::string_view salt);

inline constexpr std::size_t kSsMaxChunk = 0x3FFF;
inline constexpr std::size_t kSs2022MaxChunk = 0xFFFF;

/// One direction of a TCP session, sealing: salt first, then length/payload
/// chunk pairs, each under the next nonce.
class SsSealer {
 public:
  SsSealer(const SsMethod& m, std::string_view key, std::string salt);
  const std::string& salt() const { return salt_; }
  /// Appends the sealed form of `plain` (split into chunks) to `out`; the
  /// salt goes out before the first chunk.
  void seal(std::string_view plain, std::string& out);
  /// 2022: the request header: fixed chunk (type 0, time, length), then the
  /// variable chunk (address, padding, first payload).
  void sealRequest2022(std::string_view address, std::string_view payload, std::uint64_t unixTime,
                       std::size_t padding, std::string& out);

 private:
  void sealOne(const char* data, std::size_t len, std::string& out);
  SsMethod m_;
  std::string salt_;
  crypto::Aead aead_;
  std::uint8_t nonce_[24] = {};
  bool saltSent_ = false;
};

/// One direction of a TCP session, opening: reads the salt, derives the key,
/// then opens chunk after chunk.
class SsOpener {
 public:
  SsOpener(const SsMethod& m, std::string key) : m_(m), key_(std::move(key)) {}
  /// Consumes whole chunks from the front of `in` and appends their plaintext
  /// to `out`. needMore when no further chunk is complete; bad when a tag
  /// fails or a length is out of range (the stream is then unusable).
  Parse open(std::string& in, std::string& out);
  /// The peer's salt once read (for replay checks); empty before.
  const std::string& salt() const { return salt_; }
  /// 2022 only: the salt of our request that the response must echo, and the
  /// time window the response's timestamp must fall into.
  void expectResponse2022(std::string requestSalt, std::uint64_t now) {
    requestSalt_ = std::move(requestSalt);
    now_ = now;
  }

 private:
  bool openOne(std::uint8_t* data, std::size_t len);
  SsMethod m_;
  std::string key_;
  std::string salt_;
  std::optional<crypto::Aead> aead_;
  std::uint8_t nonce_[24] = {};
  std::size_t pending_ = 0;  // payload length read, payload not yet there
  bool headerDone_ = false;
  std::string requestSalt_;
  std::uint64_t now_ = 0;
};

void incrementNonce(std::uint8_t* nonce, std::size_t len);

/// One UDP datagram (legacy AEAD methods): salt | sealed(address | payload).
std::string ssUdpSeal(const SsMethod& m, std::string_view key, std::string_view salt, std::string_view address,
                      std::string_view payload);
/// Opens a datagram; `payload` points into `out`.
Parse ssUdpOpen(const SsMethod& m, std::string_view key, std::string_view datagram, std::string& out,
                SocksAddress& from, std::string_view& payload);

/// 2022 UDP client packets. `sessionId` and `packetId` go in the separate
/// header; the server's packets carry its own session id and ours.
std::string ss2022UdpSeal(const SsMethod& m, std::string_view psk, std::uint64_t sessionId, std::uint64_t packetId,
                          std::uint64_t unixTime, std::string_view address, std::string_view payload);
struct Ss2022UdpReply {
  std::uint64_t serverSession = 0;
  std::uint64_t packetId = 0;
  std::uint64_t clientSession = 0;
  std::uint64_t time = 0;
  SocksAddress from;
  std::string_view payload;
};
Parse ss2022UdpOpen(const SsMethod& m, std::string_view psk, std::string_view datagram, std::string& buf,
                    Ss2022UdpReply& out);

}  // namespace korvid::engine::proto
