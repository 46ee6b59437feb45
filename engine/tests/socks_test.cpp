// The engine end to end on loopback: a socks inbound, freedom, blackhole and
// dns outbounds, the engine's DNS client, counters, the socket hook, close.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvid/common/dns_message.h"
#include "korvid/engine/engine.h"
#include "net/socket_factory.h"

namespace ke = korvid::engine;
using namespace std::chrono_literals;

namespace {

std::uint16_t boundPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

int loopbackSocket(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return fd;
}

// A port that was free a moment ago, for the configuration's socks inbound.
std::uint16_t freePort() {
  int fd = loopbackSocket(SOCK_STREAM);
  auto port = boundPort(fd);
  ::close(fd);
  return port;
}

int openFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n - 1;  // the directory stream itself
}

// A tiny HTTP server: every request gets `body`. With `hold`, connections are
// accepted and kept open without an answer.
struct HttpServer {
  int fd;
  std::uint16_t port;
  std::string body;
  bool hold;
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::vector<int> held;
  std::thread thread;

  explicit HttpServer(std::string b, bool holdConnections = false) : body(std::move(b)), hold(holdConnections) {
    fd = loopbackSocket(SOCK_STREAM);
    ::listen(fd, 512);
    port = boundPort(fd);
    thread = std::thread([this] { run(); });
  }
  ~HttpServer() {
    stop = true;
    thread.join();
    for (int c : held) ::close(c);
    ::close(fd);
  }
  void run() {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted;
      if (hold) {
        held.push_back(c);
        continue;
      }
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
      for (std::size_t off = 0; off < reply.size();) {
        ssize_t n = ::write(c, reply.data() + off, reply.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }
};

// Runs a command and returns its standard output.
std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (status) *status = WEXITSTATUS(rc);
  return out;
}

// Opens a SOCKS5 session and sends `cmd` for host:port; returns the socket
// and the reply code (or -1).
std::pair<int, int> socksRequest(std::uint16_t socksPort, char cmd, const std::string& host, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(socksPort);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return {fd, -1};
  std::string req("\x05\x01\x00", 3);
  req += std::string("\x05", 1) + cmd + std::string("\x00", 1);
  in_addr a4;
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    req.push_back(1);
    req.append(reinterpret_cast<char*>(&a4), 4);
  } else {
    req.push_back(3);
    req.push_back(static_cast<char>(host.size()));
    req += host;
  }
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port));
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return {fd, -1};
  char reply[2 + 10];
  std::size_t got = 0;
  while (got < sizeof reply) {
    ssize_t n = ::read(fd, reply + got, sizeof reply - got);
    if (n <= 0) return {fd, -1};
    got += static_cast<std::size_t>(n);
  }
  return {fd, reply[3]};
}

struct HookCounter {
  std::atomic<int> tcp{0}, udp{0};
  HookCounter() {
    ke::setSocketHook([this](int, ke::Network n) -> ke::Result<void> {
      ++(n == ke::Network::tcp ? tcp : udp);
      return {};
    });
  }
  ~HookCounter() { ke::setSocketHook(nullptr); }
};

std::string socksConfig(std::uint16_t port, const std::string& extraRules = "", const std::string& dns = "") {
  return R"({"log":{"loglevel":"none"},)" + (dns.empty() ? std::string() : "\"dns\":" + dns + ",") +
         R"("inbounds":[{"tag":"socks","listen":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"protocol":"socks","settings":{"udp":true},
           "sniffing":{"enabled":true,"destOverride":["http","tls","quic"],"routeOnly":false}}],
         "outbounds":[{"tag":"direct","protocol":"freedom"},
                      {"tag":"block","protocol":"blackhole","settings":{"response":{"type":"http"}}},
                      {"tag":"drop","protocol":"blackhole"},
                      {"tag":"dns-out","protocol":"dns"}],
         "routing":{"rules":[)" + extraRules + R"({"type":"field","domain":["blocked.test"],"outboundTag":"block"}]},
         "policy":{"system":{"statsInboundUplink":true,"statsInboundDownlink":true,
                             "statsOutboundUplink":true,"statsOutboundDownlink":true}},
         "stats":{}})";
}

}  // namespace

TEST(Socks, CurlThroughFreedomBlackholeByDomainCountersAndHook) {
  HookCounter hooks;
  HttpServer server(std::string(100000, 'x'));
  std::uint16_t port = freePort();
  auto inst = ke::Instance::create(socksConfig(port));
  ASSERT_TRUE(inst) << inst.error().message;
  ASSERT_TRUE((*inst)->start());
  EXPECT_EQ(hooks.tcp.load(), 1) << "the listener";

  std::string proxy = " --socks5-hostname 127.0.0.1:" + std::to_string(port) + " ";
  std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/";
  int status = -1;
  std::string body = run("curl -s --max-time 10" + proxy + url, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(body.size(), 100000u);
  EXPECT_EQ(hooks.tcp.load(), 2) << "the listener and one freedom connection";

  // Sniffing sees Host: blocked.test and the rule sends it to the blackhole,
  // which answers 403 and opens no socket.
  std::string code = run("curl -s -o /dev/null -w '%{http_code}' --max-time 10 -H 'Host: blocked.test'" + proxy + url);
  EXPECT_EQ(code, "403");
  code = run("curl -s -o /dev/null -w '%{http_code}' --max-time 10" + proxy + "http://blocked.test:" +
             std::to_string(server.port) + "/");
  EXPECT_EQ(code, "403");
  EXPECT_EQ(hooks.tcp.load(), 2);
  EXPECT_EQ(server.accepted.load(), 1);

  auto down = (*inst)->counter("inbound>>>socks>>>traffic>>>downlink");
  auto up = (*inst)->counter("inbound>>>socks>>>traffic>>>uplink");
  ASSERT_TRUE(down && up);
  // The body and headers of the one answer, plus two 403 answers.
  EXPECT_GE(*down, 100000 + 60);
  EXPECT_LT(*down, 100000 + 1000);
  EXPECT_GT(*up, 40);
  EXPECT_GE((*inst)->counter("outbound>>>direct>>>traffic>>>downlink").value_or(0), 100000);
  EXPECT_EQ((*inst)->counter("outbound>>>block>>>traffic>>>downlink"), 0);
  EXPECT_EQ((*inst)->counter("inbound>>>nope>>>traffic>>>uplink"), std::nullopt);
  EXPECT_TRUE((*inst)->close());
}

TEST(Socks, RoutingDecisionsWithoutSniffedData) {
  HttpServer server("ok");
  std::uint16_t port = freePort();
  auto inst = ke::Instance::create(
      socksConfig(port, R"({"type":"field","port":")" + std::to_string(server.port) + R"(","outboundTag":"drop"},)"));
  ASSERT_TRUE(inst) << inst.error().message;
  ASSERT_TRUE((*inst)->start());
  int status = -1;
  run("curl -s --max-time 5 --socks5-hostname 127.0.0.1:" + std::to_string(port) + " http://127.0.0.1:" +
          std::to_string(server.port) + "/",
      &status);
  EXPECT_NE(status, 0) << "a silent blackhole closes the connection";
  EXPECT_EQ(server.accepted.load(), 0);
  auto [fd, reply] = socksRequest(port, 2, "127.0.0.1", 80);  // BIND is not offered
  EXPECT_EQ(reply, 7);
  ::close(fd);
  EXPECT_TRUE((*inst)->close());
}

TEST(Socks, ClosingWithTwoHundredOpenConnectionsIsQuickAndLeavesNoDescriptor) {
  HttpServer server("", true);
  int before = openFds();
  std::uint16_t port = freePort();
  {
    auto inst = ke::Instance::create(socksConfig(port));
    ASSERT_TRUE(inst) << inst.error().message;
    ASSERT_TRUE((*inst)->start());
    std::vector<int> clients;
    for (int i = 0; i < 200; ++i) {
      auto [fd, reply] = socksRequest(port, 1, "127.0.0.1", server.port);
      ASSERT_EQ(reply, 0) << i;
      // Some bytes that are not HTTP or TLS end the sniffing at once.
      ASSERT_EQ(::write(fd, "\x01\x02", 2), 2);
      clients.push_back(fd);
    }
    for (int i = 0; i < 200 && server.accepted < 200; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.accepted.load(), 200);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE((*inst)->close());
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 1s);
    // Every client sees its connection end.
    for (int fd : clients) {
      pollfd p{fd, POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 1000), 1);
      char c;
      EXPECT_LE(::read(fd, &c, 1), 0);
      ::close(fd);
    }
  }

  // The only descriptors left over are the server's held connections.
  EXPECT_EQ(openFds(), before + static_cast<int>(server.held.size()));
}

namespace {

// A DNS server on loopback: answers A questions for names in its table,
// truncating UDP answers when asked, and serving TCP too.
struct FakeDns {
  int udp, tcp;
  std::uint16_t port;
  bool truncate = false;
  std::atomic<int> udpQueries{0}, tcpQueries{0};
  std::atomic<bool> stop{false};
  std::thread thread;
  std::mutex mutex;
  std::vector<std::string> asked;

  FakeDns() {
    tcp = loopbackSocket(SOCK_STREAM);
    port = boundPort(tcp);
    ::listen(tcp, 8);
    udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    ::bind(udp, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    thread = std::thread([this] { run(); });
  }
  ~FakeDns() {
    stop = true;
    thread.join();
    ::close(udp);
    ::close(tcp);
  }
  std::string answer(std::string_view query, bool viaTcp) {
    auto q = korvid::dns::parseQuery(query);
    if (!q) return {};
    {
      std::lock_guard lock(mutex);
      asked.push_back(q->name + (q->type == korvid::dns::kTypeA ? "/A" : "/AAAA"));
    }
    std::vector<ke::IpAddress> addrs;
    if (q->name == "svc.test") addrs.push_back(*ke::net::parseIpLiteral("127.0.0.1"));
    std::string r = korvid::dns::buildResponse(*q, addrs, 30, addrs.empty() ? 3 : 0);
    if (truncate && !viaTcp) {
      r = korvid::dns::buildResponse(*q, {}, 30);
      r[2] |= 0x02;  // TC
    }
    return r;
  }
  void run() {
    while (!stop) {
      pollfd p[2] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents & POLLIN) {
        char buf[1500];
        sockaddr_storage from;
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        ++udpQueries;
        auto r = answer(std::string_view(buf, static_cast<std::size_t>(n)), false);
        ::sendto(udp, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
      if (p[1].revents & POLLIN) {
        int c = ::accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
        unsigned char len[2];
        if (::recv(c, len, 2, MSG_WAITALL) == 2) {
          std::string q(len[0] << 8 | len[1], '\0');
          ::recv(c, q.data(), q.size(), MSG_WAITALL);
          ++tcpQueries;
          auto r = answer(q, true);
          std::string framed{static_cast<char>(r.size() >> 8), static_cast<char>(r.size())};
          framed += r;
          [[maybe_unused]] auto w = ::write(c, framed.data(), framed.size());
        }
        ::close(c);
      }
    }
  }
};

}  // namespace

TEST(Dns, EngineResolverServesRoutingFreedomAndFallsBackToTcp) {
  HookCounter hooks;
  FakeDns dns;
  HttpServer server("hello");
  // IPOnDemand with an IP rule: the name is resolved by the engine's DNS
  // (not the system resolver) before the rule can be decided.
  std::string cfg = R"({"dns":{"servers":["127.0.0.1:)" + std::to_string(dns.port) + R"("],"queryStrategy":"UseIPv4"},
    "outbounds":[{"tag":"block","protocol":"blackhole"},{"tag":"direct","protocol":"freedom","settings":{"domainStrategy":"UseIPv4"}}],
    "routing":{"domainStrategy":"IPOnDemand","rules":[{"ip":["127.0.0.0/8"],"outboundTag":"direct"}]}})";
  ke::setSystemResolver([](std::string_view, ke::Deadline) -> ke::Result<std::vector<ke::IpAddress>> {
    return std::unexpected(ke::Error{"the system resolver must not be asked"});
  });
  auto inst = ke::Instance::create(cfg);
  ASSERT_TRUE(inst) << inst.error().message;
  ASSERT_TRUE((*inst)->start());
  auto deadline = ke::Clock::now() + 5s;
  auto stream = (*inst)->dial(ke::Network::tcp, "svc.test", server.port, deadline);
  ASSERT_TRUE(stream) << stream.error().message;
  EXPECT_EQ(dns.udpQueries.load(), 1) << "one A question; the answer is cached for freedom";
  EXPECT_EQ(hooks.udp.load(), 1);
  auto unknown = (*inst)->dial(ke::Network::tcp, "nx.test", server.port, deadline);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message, "") << "blocked by default or not found";
  ASSERT_TRUE((*inst)->close());

  dns.truncate = true;
  auto again = ke::Instance::create(cfg);
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->start());
  stream = (*again)->dial(ke::Network::tcp, "svc.test", server.port, ke::Clock::now() + 5s);
  EXPECT_TRUE(stream) << stream.error().message;
  EXPECT_EQ(dns.tcpQueries.load(), 1) << "a truncated answer is asked again over TCP";
  ke::setSystemResolver(nullptr);
}

TEST(Socks, UdpAssociateRelaysDatagramsAndTheDnsOutboundAnswers) {
  HookCounter hooks;
  // A UDP echo server.
  int echo = loopbackSocket(SOCK_DGRAM);
  std::uint16_t echoPort = boundPort(echo);
  std::atomic<bool> stop{false};
  std::thread echoThread([&] {
    while (!stop) {
      pollfd p{echo, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[2048];
      sockaddr_storage from;
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(echo, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      ::sendto(echo, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  std::uint16_t port = freePort();
  auto inst = ke::Instance::create(socksConfig(port, R"({"type":"field","network":"udp","port":"53","outboundTag":"dns-out"},)",
                                               R"({"hosts":{"svc.test":"10.9.8.7"},"queryStrategy":"UseIPv4"})"));
  ASSERT_TRUE(inst) << inst.error().message;
  ASSERT_TRUE((*inst)->start());
  auto [control, reply] = socksRequest(port, 3, "0.0.0.0", 0);
  ASSERT_EQ(reply, 0);
  // The relay's address is in the reply; ask again to read it.
  ::close(control);
  int ctl = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  ASSERT_EQ(::connect(ctl, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::string req("\x05\x01\x00\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 13);
  ASSERT_EQ(::write(ctl, req.data(), req.size()), 13);
  unsigned char r[12];
  ASSERT_EQ(::recv(ctl, r, sizeof r, MSG_WAITALL), 12);
  ASSERT_EQ(r[3], 0);
  ASSERT_EQ(r[5], 1);  // IPv4
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  std::memcpy(&relay.sin_addr, r + 6, 4);
  relay.sin_port = htons(static_cast<std::uint16_t>(r[10] << 8 | r[11]));

  int client = loopbackSocket(SOCK_DGRAM);
  auto datagram = [&](std::uint16_t dport, const std::string& payload) {
    std::string d("\0\0\0\x01\x7f\0\0\x01", 8);
    d.push_back(static_cast<char>(dport >> 8));
    d.push_back(static_cast<char>(dport));
    return d + payload;
  };
  auto exchange = [&](const std::string& d) -> std::string {
    ::sendto(client, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 3000) != 1) return {};
    char buf[2048];
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    return n > 10 ? std::string(buf + 10, static_cast<std::size_t>(n) - 10) : std::string();
  };
  EXPECT_EQ(exchange(datagram(echoPort, "ping")), "ping");
  EXPECT_EQ(exchange(datagram(echoPort, "pong")), "pong");

  std::string query = korvid::dns::buildQuery(77, "svc.test", korvid::dns::kTypeA);
  auto answer = korvid::dns::parseResponse(exchange(datagram(53, query)), korvid::dns::kTypeA);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->id, 77);
  ASSERT_EQ(answer->addresses.size(), 1u);
  EXPECT_EQ(answer->addresses[0].bytes[0], 10);
  // UseIPv4: an AAAA question gets an empty answer, not an error.
  auto v6 = korvid::dns::parseResponse(
      exchange(datagram(53, korvid::dns::buildQuery(78, "svc.test", korvid::dns::kTypeAAAA))), korvid::dns::kTypeAAAA);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->rcode, 0);
  EXPECT_TRUE(v6->addresses.empty());

  EXPECT_EQ((*inst)->counter("inbound>>>socks>>>traffic>>>uplink").value_or(0) >= 8 + 2 * 26, true);
  EXPECT_GE((*inst)->counter("outbound>>>direct>>>traffic>>>downlink").value_or(0), 8);
  // Listener, two UDP associations' relay sockets and their outbound sockets.
  EXPECT_EQ(hooks.tcp.load(), 1);
  EXPECT_GE(hooks.udp.load(), 3);
  ::close(ctl);
  ::close(client);
  EXPECT_TRUE((*inst)->close());
  stop = true;
  echoThread.join();
  ::close(echo);
}

TEST(Socks, ProcessRuleMatchesTheProgramOwningTheClientSocket) {
  HttpServer server("fine");
  std::uint16_t port = freePort();
  auto inst = ke::Instance::create(socksConfig(port, R"({"type":"field","process":["curl"],"outboundTag":"block"},)"));
  ASSERT_TRUE(inst) << inst.error().message;
  ASSERT_TRUE((*inst)->start());
  std::string url = " http://127.0.0.1:" + std::to_string(server.port) + "/";
  std::string proxy = " --socks5-hostname 127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' --max-time 10" + proxy + url), "403") << "curl is blocked";
  // This test program is not curl: its own connection goes through.
  auto [fd, reply] = socksRequest(port, 1, "127.0.0.1", server.port);
  ASSERT_EQ(reply, 0);
  std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::write(fd, get.data(), get.size()), static_cast<ssize_t>(get.size()));
  std::string answer;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_TRUE((*inst)->close());
}

TEST(Socks, DataSentWithTheRequestIsCarriedAndSniffed) {
  HttpServer server("early");
  std::uint16_t port = freePort();
  auto inst = ke::Instance::create(socksConfig(port));
  ASSERT_TRUE(inst) << inst.error().message;
  ASSERT_TRUE((*inst)->start());
  for (std::string host : {"127.0.0.1", "blocked.test"}) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Greeting, CONNECT and the HTTP request in one write, as optimistic clients do.
    std::string all("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
    all.push_back(static_cast<char>(server.port >> 8));
    all.push_back(static_cast<char>(server.port));
    all += "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    ASSERT_EQ(::write(fd, all.data(), all.size()), static_cast<ssize_t>(all.size()));
    std::string answer;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (host == "blocked.test") {
      EXPECT_NE(answer.find("403 Forbidden"), std::string::npos) << answer;
    } else {
      EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
      EXPECT_TRUE(answer.ends_with("early"));
    }
  }
  EXPECT_TRUE((*inst)->close());
}

TEST(Socks, DnsOutboundOverTcpAnswersAddressesAndForwardsTheRest) {
  FakeDns dns;
  std::uint16_t port = freePort();
  std::string fake = std::to_string(dns.port);
  auto inst = ke::Instance::create(R"({"dns":{"servers":["127.0.0.1:)" + fake + R"("]},
    "inbounds":[{"tag":"socks","listen":"127.0.0.1","port":)" + std::to_string(port) + R"(,"protocol":"socks"}],
    "outbounds":[{"tag":"direct","protocol":"freedom"},
                 {"tag":"dns-out","protocol":"dns","settings":{"address":"127.0.0.1","port":)" + fake + R"(}}],
    "routing":{"rules":[{"port":"53","outboundTag":"dns-out"}]}})");
  ASSERT_TRUE(inst) << inst.error().message;
  ASSERT_TRUE((*inst)->start());
  auto [fd, reply] = socksRequest(port, 1, "192.0.2.1", 53);
  ASSERT_EQ(reply, 0);
  auto ask = [&](std::uint16_t id, const char* name, std::uint16_t type) -> std::string {
    std::string q = korvid::dns::buildQuery(id, name, type);
    std::string framed{static_cast<char>(q.size() >> 8), static_cast<char>(q.size())};
    framed += q;
    if (::write(fd, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size())) return {};
    unsigned char len[2];
    if (::recv(fd, len, 2, MSG_WAITALL) != 2) return {};
    std::string r(len[0] << 8 | len[1], '\0');
    if (::recv(fd, r.data(), r.size(), MSG_WAITALL) != static_cast<ssize_t>(r.size())) return {};
    return r;
  };
  auto a = korvid::dns::parseResponse(ask(5, "svc.test", korvid::dns::kTypeA), korvid::dns::kTypeA);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, 5);
  ASSERT_EQ(a->addresses.size(), 1u);
  EXPECT_EQ(a->addresses[0].bytes[0], 127);
  // A TXT question is not the engine's to answer: it goes to the configured
  // address, not to 192.0.2.1.
  auto txt = korvid::dns::parseResponse(ask(6, "other.test", 16), 16);
  ASSERT_TRUE(txt);
  EXPECT_EQ(txt->id, 6);
  EXPECT_EQ(txt->rcode, 3);
  {
    std::lock_guard lock(dns.mutex);
    EXPECT_NE(std::find(dns.asked.begin(), dns.asked.end(), "other.test/AAAA"), dns.asked.end())
        << "the fake server labels every non-A type AAAA";
  }
  ::close(fd);
  EXPECT_TRUE((*inst)->close());
}

TEST(Socks, ExcludedSniffedNamesKeepTheirDestination) {
  HttpServer server("kept");
  std::uint16_t port = freePort();
  std::string cfg = socksConfig(port);
  cfg.replace(cfg.find(R"("routeOnly":false)"), 17, R"("routeOnly":false,"domainsExcluded":["full:blocked.test"])");
  auto inst = ke::Instance::create(cfg);
  ASSERT_TRUE(inst) << inst.error().message;
  ASSERT_TRUE((*inst)->start());
  std::string code = run("curl -s -o /dev/null -w '%{http_code}' --max-time 10 -H 'Host: blocked.test'"
                         " --socks5-hostname 127.0.0.1:" + std::to_string(port) + " http://127.0.0.1:" +
                         std::to_string(server.port) + "/");
  EXPECT_EQ(code, "200") << "the excluded name neither replaces the address nor routes";
  EXPECT_TRUE((*inst)->close());
}
