#include "transport/reality_client.h"

#include <chrono>
#include <memory>

#include "crypto/key_exchange.h"
#include "korvid/common/ip.h"
#include "proto/reality.h"
#include "transport/tls13_stream.h"
#include "transport/tls_stream.h"

namespace korvid::engine::transport {

using namespace net;

namespace {

/// The X25519 key the server will find first: a standalone X25519 share,
/// else the X25519 half of the hybrid share.
std::string realityKey(const std::vector<const crypto::KeyExchange*>& shares) {
  for (auto* kx : shares)
    if (kx->group() == crypto::kGroupX25519) return crypto::x25519PrivateOf(*kx);
  for (auto* kx : shares)
    if (kx->group() == crypto::kGroupX25519MlKem768) return crypto::x25519PrivateOf(*kx);
  return {};
}

struct Session {
  std::string authKey;
  bool impostor = false;  // the certificate was a real site's
};

}  // namespace

awaitable<Result<StreamPtr>> realityHandshake(tcp::socket sock, const RealitySettings& reality,
                                              const std::string& fallbackName, Deadline deadline) {
  auto fp = proto::tls::fingerprintByName(reality.fingerprint);
  if (!fp) co_return std::unexpected(Error{"reality: fingerprint \"" + reality.fingerprint + "\" is not supported"});
  std::string name = reality.serverName;
  if (name.empty() && !parseIpLiteral(fallbackName)) name = fallbackName;

  auto session = std::make_shared<Session>();
  proto::tls::ClientOptions options;
  options.fingerprint = *fp;
  options.serverName = name;
  options.sealSessionId = [session, reality](std::string_view hello,
                                             const std::vector<const crypto::KeyExchange*>& shares) -> std::string {
    const std::string key = realityKey(shares);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    auto sealed = proto::reality::seal(hello, key, reality.publicKey, reality.version, seconds, reality.shortId);
    if (!sealed) return {};
    session->authKey = std::move(sealed->authKey);
    return std::move(sealed->sessionId);
  };
  options.checkCertificate = [session, name](const std::vector<std::string>& chain) -> Result<void> {
    if (proto::reality::certificateMatches(chain.front(), session->authKey)) return {};
    // Not our server. A certificate that chains for the name means the
    // real site answered: the server did not take our hello (wrong key,
    // short id or clock) or something in between redirected us.
    auto real = verifyChain(chain, name);
    if (!real)
      return std::unexpected(
          Error{"reality: the server's certificate is neither ours nor valid (" + real.error().message + ")"});
    session->impostor = true;
    return std::unexpected(Error{"reality: the server answered as the real site " + name +
                                 "; check the public key, short id and the clock"});
  };
  auto stream = co_await tls13Handshake(std::move(sock), std::move(options), deadline);
  if (!stream) co_return std::unexpected(stream.error());
  co_return StreamPtr(std::move(*stream));
}

}  // namespace korvid::engine::transport
