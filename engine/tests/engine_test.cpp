#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "korvid/engine/engine.h"

namespace ke = korvid::engine;

namespace {

// A listening loopback socket on an ephemeral port.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 8);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Listener() { ::close(fd); }
};

const char* kFreedom = R"({"outbounds":[{"tag":"direct","protocol":"freedom"},{"tag":"block","protocol":"blackhole"}],
  "routing":{"rules":[{"type":"field","port":"9","outboundTag":"block"}]}})";

}  // namespace

TEST(Engine, NameAndVersion) {
  EXPECT_EQ(ke::name(), "rook");
  auto v = ke::version();
  EXPECT_EQ(v.major, 0);
  EXPECT_EQ(v.minor, 1);
  EXPECT_EQ(v.patch, 0);
}

TEST(Engine, RefusesWhatItCannotRun) {
  struct Case {
    const char* json;
    const char* needle;
  } cases[] = {
      {"[]", "not a JSON object"},
      {"{", "not valid JSON"},
      {R"({"outbounds":[{"protocol":"vless"}]})", "\"vless\""},
      {R"({"inbounds":[{"protocol":"http","port":1080}]})", "\"http\""},
      {R"({"inbounds":[{"protocol":"socks","port":1080,"settings":{"auth":"password"}}]})", "auth"},
      {R"({"inbounds":[{"protocol":"socks"}]})", "port"},
      {R"({"outbounds":[{"protocol":"trojan"}]})", "\"trojan\""},
      {R"({"outbounds":[{"protocol":"freedom","streamSettings":{"network":"ws"}}]})", "\"ws\""},
      {R"({"outbounds":[{"protocol":"freedom","streamSettings":{"security":"tls"}}]})", "\"tls\""},
      {R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"routing":{"rules":[{"ip":["geoip:zz"],"outboundTag":"d"}]}})",
       "geoip:zz"},
      {R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"routing":{"rules":[{"domain":["regexp:("],"outboundTag":"d"}]}})",
       "regular expression"},
      {R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"routing":{"rules":[{"ip":["10.0.0.0/33"],"outboundTag":"d"}]}})",
       "10.0.0.0/33"},
      {R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"routing":{"rules":[{"user":["a"],"outboundTag":"d"}]}})",
       "\"user\""},
      {R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"routing":{"rules":[{"balancerTag":"b"}]}})", "\"b\""},
      {R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"routing":{"balancers":[{"tag":"b","selector":["p-"]}]}})",
       "selects no outbound"},
      {R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"routing":{"balancers":[{"tag":"b","selector":["d"],"strategy":{"type":"leastPing"}}]}})",
       "leastPing"},
      {R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"routing":{"domainStrategy":"Nope"}})", "Nope"},
      {R"({"dns":{"servers":["https://1.1.1.1/dns-query"]}})", "\"https\""},
      {R"({"dns":{"servers":["dns.example"]}})", "dns.example"},
      {R"({"dns":{"queryStrategy":"UseIPv5"}})", "UseIPv5"},
      {R"({"outbounds":[{"tag":"d","protocol":"freedom"},{"tag":"d","protocol":"blackhole"}]})", "twice"},
      {R"({"outbounds":{"tag":"d"}})", "outbounds"},
      {R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"routing":{"rules":[{"port":"80","outboundTag":"x"}]}})",
       "\"x\""},
      {R"({"inbounds":[{"protocol":"tun","settings":{}}]})", "settings.name"},
      // A proxy's refusal names the outbound it belongs to.
      {R"({"outbounds":[{"tag":"de-1","protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},"streamSettings":{"security":"reality","realitySettings":{"fingerprint":"qq","publicKey":"Zx9kT3bQm1sVY8nWc2fLh7pRj4uXa6eDg5iK0oBqN1M"}}}]})",
       "outbound \"de-1\": reality: fingerprint \"qq\" is not supported"},
  };
  for (const auto& c : cases) {
    auto inst = ke::Instance::create(c.json);
    ASSERT_FALSE(inst) << c.json;
    EXPECT_NE(inst.error().message.find(c.needle), std::string::npos) << inst.error().message;
  }
}

TEST(Engine, FreedomDialsThroughTheHookAndBlackholeRefuses) {
  std::atomic<int> hooked{0};
  ke::setSocketHook([&](int, ke::Network) -> ke::Result<void> {
    ++hooked;
    return {};
  });
  Listener server;
  auto inst = ke::Instance::create(kFreedom);
  ASSERT_TRUE(inst) << inst.error().message;
  auto& instance = **inst;
  EXPECT_FALSE(instance.dial(ke::Network::tcp, "127.0.0.1", server.port, ke::Deadline::max()))
      << "dial before start must fail";
  ASSERT_TRUE(instance.start());
  auto deadline = ke::Clock::now() + std::chrono::seconds(5);
  auto stream = instance.dial(ke::Network::tcp, "127.0.0.1", server.port, deadline);
  ASSERT_TRUE(stream) << stream.error().message;
  EXPECT_EQ(hooked.load(), 1);
  auto blocked = instance.dial(ke::Network::tcp, "127.0.0.1", 9, deadline);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message.find("block"), std::string::npos);

  // A hook that fails fails the dial with its own error.
  ke::setSocketHook([](int, ke::Network) -> ke::Result<void> {
    return std::unexpected(ke::Error{"protect failed"});
  });
  auto refused = instance.dial(ke::Network::tcp, "127.0.0.1", server.port, deadline);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "protect failed");
  ke::setSocketHook(nullptr);
  EXPECT_TRUE(instance.close());
}

TEST(Engine, FreedomRedirect) {
  Listener server;
  auto inst = ke::Instance::create(R"({"outbounds":[{"protocol":"freedom","settings":{"redirect":"127.0.0.1:)" +
                                   std::to_string(server.port) + R"("}}]})");
  ASSERT_TRUE(inst) << inst.error().message;
  ASSERT_TRUE((*inst)->start());
  // The destination asked for (a closed loopback port) is replaced by the redirect.
  auto stream = (*inst)->dial(ke::Network::tcp, "127.0.0.1", 1, ke::Clock::now() + std::chrono::seconds(5));
  EXPECT_TRUE(stream) << stream.error().message;
  EXPECT_FALSE(ke::Instance::create(R"({"outbounds":[{"protocol":"freedom","settings":{"redirect":"nope"}}]})"));
}

TEST(Engine, HostNamesGoThroughTheInstalledResolver) {
  std::string asked;
  ke::setSystemResolver([&](std::string_view host, ke::Deadline) -> ke::Result<std::vector<ke::IpAddress>> {
    asked = host;
    ke::IpAddress a;
    a.family = AF_INET;
    a.bytes = {127, 0, 0, 1};
    return std::vector<ke::IpAddress>{a};
  });
  Listener server;
  auto inst = ke::Instance::create(kFreedom);
  ASSERT_TRUE(inst);
  ASSERT_TRUE((*inst)->start());
  auto stream = (*inst)->dial(ke::Network::tcp, "server.example", server.port,
                              ke::Clock::now() + std::chrono::seconds(5));
  EXPECT_TRUE(stream);
  EXPECT_EQ(asked, "server.example");
  ke::setSystemResolver(nullptr);
}

TEST(Engine, CountersExistOnlyWithInboundStats) {
  const char* withStats = R"({"inbounds":[{"tag":"tun-in","protocol":"tun","settings":{"name":"kt0"}}],
    "stats":{},"policy":{"system":{"statsInboundUplink":true,"statsInboundDownlink":true}}})";
  auto inst = ke::Instance::create(withStats);
  ASSERT_TRUE(inst) << inst.error().message;
  EXPECT_EQ((*inst)->counter("inbound>>>tun-in>>>traffic>>>uplink"), 0);
  EXPECT_EQ((*inst)->counter("inbound>>>tun-in>>>traffic>>>downlink"), 0);
  EXPECT_EQ((*inst)->counter("inbound>>>other>>>traffic>>>uplink"), std::nullopt);
  auto without = ke::Instance::create(R"({"inbounds":[{"tag":"tun-in","protocol":"tun","settings":{"name":"kt0"}}]})");
  ASSERT_TRUE(without);
  EXPECT_EQ((*without)->counter("inbound>>>tun-in>>>traffic>>>uplink"), std::nullopt);
}

