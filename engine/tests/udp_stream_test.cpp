// Datagrams over proxy streams: many sent at once share one stream per
// destination and reach the far end whole, even when it reads slowly.

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "config/proxy_config.h"
#include "crypto/crypto.h"
#include "korvid/common/scope_exit.h"
#include "loopback_peer.h"
#include "net/socket_factory.h"
#include "outbound/proxy_outbound.h"
#include "outbound/udp_streams.h"
#include "proto/socks.h"
#include "proto/vless.h"
#include "proto/vmess.h"

namespace {

using namespace korvid::engine;
using namespace korvid::engine::net;
using nlohmann::json;
using proto::Parse;

constexpr int kDatagrams = 64;

// Datagram `i`: its number, then bytes that depend on it, in a size that
// differs from its neighbours'.
std::string datagram(int i) {
  std::string s(4000 + 61 * static_cast<std::size_t>(i), '\0');
  s[0] = static_cast<char>(i);
  for (std::size_t j = 1; j < s.size(); ++j) {
    s[j] = static_cast<char>((j * 131 + static_cast<std::size_t>(i) * 7) & 0xFF);
  }
  return s;
}

// The number of an intact datagram; -1 for anything else.
int datagramNumber(std::string_view payload) {
  if (payload.empty()) return -1;
  int i = static_cast<unsigned char>(payload[0]);
  return i < kDatagrams && payload == datagram(i) ? i : -1;
}

awaitable<void> sendOne(outbound::PacketConn& conn, std::string host, std::uint16_t port, std::string payload,
                        int& done) {
  try {
    co_await conn.send(host, port, payload);
  } catch (const boost::system::system_error&) {
  }
  ++done;
}

awaitable<void> receiveAll(outbound::PacketConn& conn, std::vector<std::string>& got, std::size_t n) {
  try {
    while (got.size() < n) {
      auto p = co_await conn.receive();
      got.push_back(std::move(p.payload));
    }
  } catch (const boost::system::system_error&) {
  }
}

// --- one stream per destination, opened once ---

// Opens a plain TCP stream to `port`, but only once the test lets it.
struct GatedOpener {
  asio::steady_timer release;
  std::uint16_t port = 0;
  bool fail = false;
  int opens = 0;

  awaitable<Result<transport::StreamPtr>> open(Deadline deadline) {
    ++opens;
    boost::system::error_code ec;
    co_await release.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (fail) co_return std::unexpected(Error{"refused by the test"});
    std::vector<IpAddress> loopback{*parseIpLiteral("127.0.0.1")};
    auto sock = co_await connectAny(std::move(loopback), port, deadline);
    if (!sock) co_return std::unexpected(sock.error());
    co_return std::make_unique<transport::TcpStream>(std::move(*sock));
  }
};

awaitable<void> acceptAll(tcp::acceptor& acceptor, std::vector<tcp::socket>& accepted) {
  for (;;) {
    boost::system::error_code ec;
    auto s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    accepted.push_back(std::move(s));
  }
}

// Runs every handler that can run now.
void settle(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

TEST(StreamPacketConn, DatagramsSentWhileTheFlowOpensShareItsOneStream) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<tcp::socket> accepted;
  asio::co_spawn(io, acceptAll(acceptor, accepted), asio::detached);
  GatedOpener opener{asio::steady_timer(io, Deadline::max()), acceptor.local_endpoint().port()};
  auto conn = outbound::makeStreamPacketConn(
      io.get_executor(), [&](std::string, std::uint16_t, Deadline d) { return opener.open(d); });

  // The open fails: every datagram that waited for it is dropped with it.
  opener.fail = true;
  int done = 0;
  for (int i = 0; i < 8; ++i) asio::co_spawn(io, sendOne(*conn, "192.0.2.1", 53, datagram(i), done), asio::detached);
  settle(io);
  EXPECT_EQ(opener.opens, 1);
  opener.release.cancel();
  settle(io);
  EXPECT_EQ(done, 8);
  EXPECT_TRUE(accepted.empty());
  // Opening a flow is the dial to the server, and no flow is left: a reader
  // is told at once instead of waiting for an answer that cannot come.
  bool told = false;
  auto reader = [&]() -> awaitable<void> {
    try {
      co_await conn->receive();
    } catch (const boost::system::system_error& e) {
      told = e.code() == asio::error::not_connected;
    }
  };
  asio::co_spawn(io, reader(), asio::detached);
  settle(io);
  EXPECT_TRUE(told);

  // The next datagram opens afresh; all those sent while it opens wait for
  // that stream and go out on it.
  opener.fail = false;
  opener.release.expires_at(Deadline::max());
  done = 0;
  for (int i = 0; i < kDatagrams; ++i)
    asio::co_spawn(io, sendOne(*conn, "192.0.2.1", 53, datagram(i), done), asio::detached);
  settle(io);
  EXPECT_EQ(opener.opens, 2);
  opener.release.cancel();
  auto limit = Clock::now() + std::chrono::seconds(60);
  while ((done < kDatagrams || accepted.empty()) && Clock::now() < limit) io.run_one_for(std::chrono::seconds(1));
  settle(io);
  ASSERT_EQ(done, kDatagrams);
  ASSERT_EQ(accepted.size(), 1u) << "one stream for the destination";

  std::set<int> seen;
  accepted[0].non_blocking(false);
  for (int n = 0; n < kDatagrams; ++n) {
    std::string len(2, '\0');
    asio::read(accepted[0], asio::buffer(len));
    std::string payload(static_cast<unsigned char>(len[0]) << 8 | static_cast<unsigned char>(len[1]), '\0');
    asio::read(accepted[0], asio::buffer(payload));
    seen.insert(datagramNumber(payload));
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kDatagrams));
  EXPECT_FALSE(seen.contains(-1));
  conn->close();
  acceptor.close();
  settle(io);
}

// --- many datagrams at once against a slow reader ---

// A server of the test's own that reads nothing until the test says so and
// then reads in small pieces, checks every datagram and echoes it back.
struct SlowPeer {
  // Consumes what it can from `in`; appends echoes to `out`. False on a
  // datagram that is not intact (or a broken frame around it).
  using Step = std::function<bool(std::string& in, std::string& out)>;

  SlowPeer(Step step, const std::string& cert = {}, const std::string& key = {})
      : server([this, step](loopback::Conn& c) { serve(c, step); }, cert, key, 4096) {}

  void serve(loopback::Conn& c, const Step& step) {
    // A second connection is a fault the test reports; it must not throw here.
    if (!connectedOnce.exchange(true)) connected.set_value();
    reading.wait();
    std::string in, out;
    while (c.readSome(in, 1000)) {
      if (!step(in, out)) {
        broken = true;
        return;
      }
      if (!out.empty() && !c.writeAll(std::exchange(out, {}))) return;
    }
  }

  std::promise<void> connected, go;
  std::shared_future<void> reading = go.get_future().share();
  std::atomic<bool> connectedOnce{false}, broken{false};
  loopback::Server server;
};

// Sends every datagram at once through `ob` while the peer does not read,
// then lets it read, and expects every echo back intact.
void sendAllAtOnce(const json& ob, const std::string& protocol, SlowPeer& peer) {
  // Small send buffers on the engine's sockets, so the writes really wait
  // for the reader instead of vanishing into the kernel.
  setSocketHook([](int fd, Network network) -> Result<void> {
    int small = 8192;
    if (network == Network::tcp) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    return {};
  });
  korvid::ScopeExit unhook([] { setSocketHook({}); });
  auto settings = config::parseProxySettings(ob, protocol);
  ASSERT_TRUE(settings) << settings.error().message;
  asio::thread_pool pool(1);
  asio::io_context io;
  auto proxy = outbound::ProxyOutbound::create(*settings, pool);
  ASSERT_TRUE(proxy);
  std::optional<Result<std::unique_ptr<outbound::PacketConn>>> opened;
  auto open = [](outbound::ProxyOutbound& p, std::optional<Result<std::unique_ptr<outbound::PacketConn>>>& out)
      -> awaitable<void> { out = co_await p.openUdp(Clock::now() + std::chrono::seconds(10)); };
  asio::co_spawn(io, open(*proxy, opened), asio::detached);
  auto limit = Clock::now() + std::chrono::seconds(60);
  while (!opened && Clock::now() < limit) io.run_one_for(std::chrono::seconds(1));
  ASSERT_TRUE(opened);
  ASSERT_TRUE(*opened) << (*opened).error().message;
  auto& conn = ***opened;

  std::vector<std::string> got;
  asio::co_spawn(io, receiveAll(conn, got, kDatagrams), asio::detached);
  int done = 0;
  for (int i = 0; i < kDatagrams; ++i)
    asio::co_spawn(io, sendOne(conn, "127.0.0.1", 5353, datagram(i), done), asio::detached);
  auto connected = peer.connected.get_future();
  while (connected.wait_for(std::chrono::seconds(0)) != std::future_status::ready && Clock::now() < limit)
    io.run_one_for(std::chrono::seconds(1));
  settle(io);
  int doneBeforeReading = done;
  peer.go.set_value();
  // A bound for a hung run only; the loop ends on the last echo.
  while (got.size() < kDatagrams && !peer.broken && Clock::now() < limit) io.run_one_for(std::chrono::seconds(1));

  EXPECT_LT(doneBeforeReading, kDatagrams) << "the writes had to wait for the reader";
  EXPECT_FALSE(peer.broken) << "the peer read a broken datagram";
  std::set<int> seen;
  for (const auto& p : got) seen.insert(datagramNumber(p));
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kDatagrams));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kDatagrams));
  EXPECT_FALSE(seen.contains(-1));
  conn.close();
  settle(io);
}

TEST(UdpOverStreams, SixtyFourAtOnceThroughTrojanArriveWhole) {
  loopback::Certs certs;
  ASSERT_TRUE(certs.makeSelfSigned("DNS:test.local"));
  const std::string password = "slow-reader";
  bool headerRead = false;
  SlowPeer peer(
      [&](std::string& in, std::string& out) {
        if (!headerRead) {
          // hex(SHA-224(password)) CRLF command address CRLF
          std::string expect = crypto::hex(crypto::sha224(password)) + "\r\n\x03";
          if (in.size() < expect.size()) return expect.starts_with(in);
          if (!in.starts_with(expect)) return false;
          proto::SocksAddress addr;
          auto r = proto::parseSocksAddress(std::string_view(in).substr(expect.size()), addr);
          if (r == Parse::bad) return false;
          if (r == Parse::needMore || in.size() < expect.size() + addr.length + 2) return true;
          in.erase(0, expect.size() + addr.length + 2);
          headerRead = true;
        }
        for (;;) {
          proto::SocksAddress to;
          std::string_view payload;
          std::size_t used = 0;
          auto r = proto::parseTrojanUdpPacket(in, to, payload, used);
          if (r == Parse::needMore) return true;
          if (r == Parse::bad || datagramNumber(payload) < 0) return false;
          out += proto::trojanUdpPacket(to.host, to.port, payload);
          in.erase(0, used);
        }
      },
      certs.dir + "/cert.pem", certs.dir + "/key.pem");
  ASSERT_NE(peer.server.port, 0);
  json ob = {{"protocol", "trojan"},
             {"settings",
              {{"servers", json::array({{{"address", "127.0.0.1"}, {"port", peer.server.port},
                                         {"password", password}}})}}},
             {"streamSettings",
              {{"network", "tcp"},
               {"security", "tls"},
               {"tlsSettings", {{"serverName", "test.local"}, {"pinnedPeerCertSha256", json::array({certs.pin})}}}}}};
  sendAllAtOnce(ob, "trojan", peer);
}

// The server's half of VMess: the sealed request header, then one body chunk
// per datagram each way.
struct VmessServer {
  explicit VmessServer(std::string cmdKey) : cmdKey(std::move(cmdKey)) {}

  bool step(std::string& in, std::string& out) {
    if (!up) {
      if (!openHeader(in)) return !bad;
      out += proto::vmessSealResponse(key, iv, v);
    }
    for (;;) {
      std::string plain;
      bool eof = false;
      auto r = up->open(in, plain, eof, true);
      if (r == Parse::needMore || eof) return true;
      if (r == Parse::bad || datagramNumber(plain) < 0) return false;
      if (!down->seal(plain, out)) return false;
    }
  }

  // AuthID(16) | sealed length(2+16) | nonce(8) | sealed header(length+16)
  bool openHeader(std::string& in) {
    constexpr std::size_t tag = crypto::kTagSize;
    if (in.size() < 16 + 2 + tag + 8) return false;
    std::string authId = in.substr(0, 16), connNonce = in.substr(16 + 2 + tag, 8);
    auto seal = [&](const char* what) {
      return crypto::Aead(crypto::AeadKind::aes128gcm,
                          proto::vmessKdf(cmdKey, {std::string("VMess Header AEAD Key") + what, authId, connNonce})
                              .substr(0, 16));
    };
    auto nonce = [&](const char* what) {
      return proto::vmessKdf(cmdKey, {std::string("VMess Header AEAD Nonce") + what, authId, connNonce}).substr(0, 12);
    };
    auto u8 = [](std::string& s) { return reinterpret_cast<std::uint8_t*>(s.data()); };
    std::string len = in.substr(16, 2 + tag), lenNonce = nonce("_Length");
    if (!seal("_Length").open(u8(lenNonce), authId, u8(len), 2, u8(len))) return !(bad = true);
    std::size_t n = static_cast<unsigned char>(len[0]) << 8 | static_cast<unsigned char>(len[1]);
    std::size_t at = 16 + 2 + tag + 8;
    if (in.size() < at + n + tag) return false;
    std::string head = in.substr(at, n + tag), headNonce = nonce("");
    if (n < 38 || !seal("").open(u8(headNonce), authId, u8(head), n, u8(head))) return !(bad = true);
    iv = head.substr(1, 16);
    key = head.substr(17, 16);
    v = static_cast<std::uint8_t>(head[33]);
    auto options = static_cast<std::uint8_t>(head[34]);
    auto security = static_cast<proto::VmessSecurity>(head[35] & 0x0F);
    up.emplace(security, options, key, iv);
    down.emplace(security, options, proto::vmessResponseKey(key), proto::vmessResponseIv(iv));
    in.erase(0, at + n + tag);
    return true;
  }

  std::string cmdKey, key, iv;
  std::uint8_t v = 0;
  bool bad = false;
  std::optional<proto::VmessBody> up, down;
};

TEST(UdpOverStreams, SixtyFourAtOnceThroughVmessArriveWhole) {
  json ob = {{"protocol", "vmess"},
             {"settings",
              {{"vnext", json::array({{{"address", "127.0.0.1"},
                                       {"port", 1},
                                       {"users", json::array({{{"id", "b831381d-6324-4d53-ad4f-8cda48b30811"},
                                                               {"security", "aes-128-gcm"}}})}}})}}}};
  std::string uuid = ob["settings"]["vnext"][0]["users"][0]["id"];
  std::erase(uuid, '-');
  std::string id;
  for (std::size_t i = 0; i < uuid.size(); i += 2) {
    id.push_back(static_cast<char>(std::stoi(uuid.substr(i, 2), nullptr, 16)));
  }
  VmessServer vmess(proto::vmessCmdKey(id));
  SlowPeer peer([&](std::string& in, std::string& out) { return vmess.step(in, out); });
  ASSERT_NE(peer.server.port, 0);
  ob["settings"]["vnext"][0]["port"] = peer.server.port;
  sendAllAtOnce(ob, "vmess", peer);
}

}  // namespace
