#pragma once

// VMess with the AEAD header: key schedule, request header, body chunks and
// the response header. Pure codecs, no I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/crypto.h"
#include "proto/socks.h"

namespace korvid::engine::proto {

/// The nested HMAC-SHA256 key derivation of VMess AEAD.
std::string vmessKdf(std::string_view key, std::initializer_list<std::string_view> path);
/// MD5(uuid ‖ the fixed VMess salt): the key the header is sealed with.
std::string vmessCmdKey(std::string_view uuid16);
/// The 16-byte AuthID for `unixTime` with 4 bytes of `random`.
std::string vmessAuthId(std::string_view cmdKey, std::uint64_t unixTime, std::uint32_t random);

enum class VmessSecurity : std::uint8_t { aes128gcm = 3, chacha20poly1305 = 4, none = 5, zero = 6 };
/// "auto", "aes-128-gcm", "chacha20-poly1305", "none", "zero".
std::optional<VmessSecurity> vmessSecurity(std::string_view name);

inline constexpr std::uint8_t kVmessChunkStream = 0x01, kVmessChunkMasking = 0x04, kVmessGlobalPadding = 0x08,
                              kVmessAuthLength = 0x10;

/// Everything one request chooses; the tests fix it, the outbound draws it.
struct VmessRequest {
  std::string bodyKey;  // 16
  std::string bodyIv;   // 16
  std::uint8_t responseV = 0;
  std::uint8_t options = 0;
  VmessSecurity security = VmessSecurity::aes128gcm;
  std::uint8_t command = 1;  // 1 TCP, 2 UDP
  std::string host;
  std::uint16_t port = 0;
  std::string padding;     // 0–15 bytes
  std::string connNonce;   // 8
  std::uint64_t time = 0;
  std::uint32_t authRandom = 0;
  /// Fills keys, nonces, padding and the options for `security`.
  static VmessRequest make(VmessSecurity security, std::uint8_t command, std::string host, std::uint16_t port,
                           std::uint64_t now, bool authenticatedLength);
};

/// The sealed request header: AuthID | sealed length | nonce | sealed header.
std::string vmessSealHeader(std::string_view cmdKey, const VmessRequest& r);

/// One direction of the body: chunks with optional masking, padding and
/// authenticated lengths.
class VmessBody {
 public:
  VmessBody(VmessSecurity security, std::uint8_t options, std::string_view key, std::string_view iv);
  /// Appends `plain` as one chunk (the caller keeps chunks ≤ kMaxChunk).
  /// False, with nothing appended, once the chunk count has used every
  /// nonce: the stream must end there, as the next nonce would repeat.
  [[nodiscard]] bool seal(std::string_view plain, std::string& out);
  /// Consumes whole chunks from `in`, appending each one's payload to `out`
  /// (stops after one chunk when `oneChunk`). ok when a chunk was opened,
  /// needMore, or bad; `eof` is set at the empty closing chunk. A chunk past
  /// the last nonce is bad.
  Parse open(std::string& in, std::string& out, bool& eof, bool oneChunk = false);
  static constexpr std::size_t kMaxChunk = 8192;
  /// Chunks one direction may carry: the nonce holds a 16-bit count.
  static constexpr std::uint32_t kMaxChunks = 0x10000;

 private:
  std::uint16_t nextShake();
  // Padding lengths come from the masking stream: without masking there is
  // no stream to take them from, and no padding.
  bool padded() const { return (options_ & kVmessGlobalPadding) && (options_ & kVmessChunkMasking); }
  void nonce(std::uint32_t count, std::uint8_t* out) const;
  VmessSecurity security_;
  std::uint8_t options_;
  std::string iv_;
  std::optional<crypto::Aead> aead_, lenAead_;
  std::string shake_;
  std::size_t shakeAt_ = 0;
  // Wider than the nonce's field so that running out is seen, not wrapped.
  std::uint32_t count_ = 0, lenCount_ = 0;
  // open(): the chunk being read (size known, body not yet complete)
  std::size_t pendingSize_ = 0, pendingPadding_ = 0;
  bool havePending_ = false;
};

/// The response keys derived from the request's.
std::string vmessResponseKey(std::string_view bodyKey);
std::string vmessResponseIv(std::string_view bodyIv);

/// Opens the response header at the front of `in` (consuming it) and checks
/// its V byte.
Parse vmessOpenResponse(std::string_view bodyKey, std::string_view bodyIv, std::uint8_t expectedV, std::string& in);
/// Seals a response header (the server side; used by tests).
std::string vmessSealResponse(std::string_view bodyKey, std::string_view bodyIv, std::uint8_t v);

}  // namespace korvid::engine::proto
