#include "transport/reality_client.h"

#include <array>
#include <chrono>
#include <memory>

#include "crypto/key_exchange.h"
#include "korvid/common/ip.h"
#include "proto/reality.h"
#include "proto/spider.h"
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

// One page request on the real site's connection, then it is closed; bounded
// so that a silent site does not keep it open.
awaitable<void> visit(std::unique_ptr<Tls13Stream> stream, std::string host, std::string spiderX) {
  const std::string path = proto::spider::pathOf(spiderX);
  const std::string request =
      stream->client().alpn() == "h2" ? proto::spider::http2Get(host, path) : proto::spider::http1Get(host, path);
  const Deadline until = Clock::now() + std::chrono::seconds(5);
  try {
    co_await stream->write(request);
    std::array<char, 16 * 1024> buf;
    for (;;) {
      auto got = co_await (stream->read(buf) || sleepUntil(until));
      if (got.index() == 1 || std::get<0>(got) == 0) break;
    }
  } catch (const std::exception&) {
    // The site hung up or the engine is stopping; either way the visit is over.
  }
  boost::system::error_code ec;
  stream->socket().close(ec);
}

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
  options.extraSignatureSchemes = {0x0807};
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
    // Finish the handshake and visit the site like a browser would, so that
    // the connection ends like any other visit; it is never a tunnel.
    session->impostor = true;
    return {};
  };
  auto stream = co_await tls13Handshake(std::move(sock), std::move(options), reality.recordAtATime, deadline);
  if (!stream) co_return std::unexpected(stream.error());
  if (session->impostor) {
    auto executor = (*stream)->socket().get_executor();
    asio::co_spawn(executor, visit(std::move(*stream), name, reality.spiderX), asio::detached);
    co_return std::unexpected(Error{"reality: the server answered as the real site " + name +
                                    "; check the public key, short id and the clock"});
  }
  co_return StreamPtr(std::move(*stream));
}

}  // namespace korvid::engine::transport
