#include "transport/browser_tls.h"

#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "korvid/common/ip.h"
#include "net/global.h"
#include "proto/tls13_client.h"
#include "transport/tls13_stream.h"
#include "transport/tls_stream.h"

namespace korvid::engine::transport {

using namespace net;

namespace {

// Long enough that a server that never learnt TLS 1.3 costs one extra dial
// now and then, short enough that one that is upgraded gets the browser's
// hello again soon.
constexpr auto kRememberOlder = std::chrono::minutes(10);

struct OlderServers {
  std::mutex mutex;
  std::map<std::string, Clock::time_point> until;
  std::set<std::string> logged;
};

OlderServers& olderServers() {
  static OlderServers s;
  return s;
}

}  // namespace

bool wantsBrowserTls(const TlsSettings& tls) {
  return !tls.fingerprint.empty();
}

bool knownOlderTls(const std::string& server) {
  auto& s = olderServers();
  std::lock_guard lock(s.mutex);
  auto it = s.until.find(server);
  if (it == s.until.end()) return false;
  if (Clock::now() < it->second) return true;
  s.until.erase(it);
  return false;
}

void rememberOlderTls(const std::string& server, const std::string& fingerprint) {
  auto& s = olderServers();
  bool first = false;
  {
    std::lock_guard lock(s.mutex);
    s.until[server] = Clock::now() + kRememberOlder;
    first = s.logged.insert(server).second;
  }
  if (first)
    detail::logNotice("tls: " + server + " answers with TLS 1.2 or older; its connections go without the \"" +
                      fingerprint + "\" fingerprint, through the library's TLS client");
}

awaitable<Result<StreamPtr>> browserTlsHandshake(tcp::socket sock, const TlsSettings& tls,
                                                 const std::string& fallbackName, Deadline deadline,
                                                 bool& olderVersion) {
  olderVersion = false;
  // The name rules of the library client: an empty server name stands for
  // the address, an address is checked but never sent as SNI.
  std::string name = tls.serverName.empty() ? fallbackName : tls.serverName;
  if (name.empty() && tls.pins.empty()) co_return std::unexpected(Error{"tls: no server name to check"});
  proto::tls::ClientOptions options;
  // A name no shape answers to still asks for a browser's hello: the
  // default one, rather than the library's own.
  options.fingerprint = proto::tls::fingerprintByName(tls.fingerprint).value_or(proto::tls::Fingerprint::chrome);
  if (!parseIpLiteral(name)) options.serverName = name;
  options.alpn = tls.alpn;
  options.checkCertificate = [tls, name](const std::vector<std::string>& chain) {
    return verifyPeer(chain, tls, name);
  };
  auto stream =
      co_await tls13Handshake(std::move(sock), std::move(options), tls.recordAtATime, deadline, &olderVersion);
  if (!stream) co_return std::unexpected(stream.error());
  co_return StreamPtr(std::move(*stream));
}

}  // namespace korvid::engine::transport
