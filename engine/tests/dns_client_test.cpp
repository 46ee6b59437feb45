// The engine's DNS client on its own, with the message exchange in the
// test's hands: what it asks, in what order, and what it keeps.
#include <gtest/gtest.h>

#include <set>

#include "dns/dns_client.h"
#include "korvid/common/dns_message.h"
#include "net/socket_factory.h"

namespace ke = korvid::engine;
namespace kd = korvid::engine::dns;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

struct DnsClientTest : ::testing::Test {
  ke::dns::Dns cfg;
  asio::io_context io;
  asio::thread_pool lookups{1};
  std::unique_ptr<kd::DnsClient> client;
  std::vector<std::string> asked;  // "name/A", "name/AAAA", with "+tcp" over TCP
  bool truncateUdp = false;
  // A question for A waits until the AAAA question has been asked: a client
  // that asks one after the other never gets its first answer.
  bool aWaitsForAaaa = false;
  std::unique_ptr<asio::steady_timer> aaaaSeen;
  bool aaaaAsked = false;

  void SetUp() override {
    ke::dns::DnsServer server;
    server.host = "192.0.2.53";
    cfg.servers.push_back(server);
    client = std::make_unique<kd::DnsClient>(cfg, lookups);
    aaaaSeen = std::make_unique<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    client->setExchange([this](ke::IpAddress, std::uint16_t port, bool tcp, std::string query,
                               ke::Deadline deadline) -> asio::awaitable<ke::Result<std::string>> {
      EXPECT_EQ(port, 53);
      auto q = kd::parseQuery(query);
      if (!q) co_return std::unexpected(ke::Error{"bad query"});
      asked.push_back(q->name + (q->type == kd::kTypeA ? "/A" : "/AAAA") + (tcp ? "+tcp" : ""));
      if (q->type == kd::kTypeAAAA) {
        aaaaAsked = true;
        aaaaSeen->cancel();
      }
      if (aWaitsForAaaa && q->type == kd::kTypeA && !aaaaAsked) {
        aaaaSeen->expires_at(std::min(deadline, ke::Clock::now() + 2s));
        boost::system::error_code ec;
        co_await aaaaSeen->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) co_return std::unexpected(ke::Error{"i/o timeout", true});
      }
      std::vector<ke::IpAddress> addrs;
      addrs.push_back(*ke::net::parseIpLiteral(q->type == kd::kTypeA ? "198.51.100.1" : "2001:db8::1"));
      std::string r = kd::buildResponse(*q, addrs, 300);
      if (truncateUdp && !tcp) {
        r = kd::buildResponse(*q, {}, 300);
        r[2] |= 0x02;  // TC
      }
      co_return r;
    });
  }
  void TearDown() override { lookups.join(); }

  ke::Result<std::vector<ke::IpAddress>> lookup(const std::string& name, ke::dns::QueryStrategy s) {
    auto f = asio::co_spawn(io, client->lookup(name, s, ke::Clock::now() + 20s), asio::use_future);
    io.run();
    io.restart();
    return f.get();
  }
};

}  // namespace

TEST_F(DnsClientTest, AsksBothFamiliesSideBySideThroughItsExchange) {
  aWaitsForAaaa = true;
  auto found = lookup("svc.test", ke::dns::QueryStrategy::useIp);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->size(), 2u);
  EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()), (std::set<std::string>{"svc.test/A", "svc.test/AAAA"}));
  EXPECT_EQ(asked.size(), 2u);
  // Answers are kept for their TTL: asking again sends nothing.
  ASSERT_TRUE(lookup("SVC.test.", ke::dns::QueryStrategy::useIp));
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(DnsClientTest, TruncatedAnswersAreAskedAgainOverTcp) {
  truncateUdp = true;
  auto found = lookup("big.test", ke::dns::QueryStrategy::useIpv4);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(asked, (std::vector<std::string>{"big.test/A", "big.test/A+tcp"}));
}

TEST_F(DnsClientTest, TheCacheIsBoundedInEntries) {
  const std::size_t names = kd::DnsClient::kMaxCached + 200;
  for (std::size_t i = 0; i < names; ++i) {
    ASSERT_TRUE(lookup("n" + std::to_string(i) + ".test", ke::dns::QueryStrategy::useIpv4));
  }
  EXPECT_EQ(asked.size(), names);
  // The most recent names are still known; the earliest made room for them.
  ASSERT_TRUE(lookup("n" + std::to_string(names - 1) + ".test", ke::dns::QueryStrategy::useIpv4));
  EXPECT_EQ(asked.size(), names);
  ASSERT_TRUE(lookup("n0.test", ke::dns::QueryStrategy::useIpv4));
  EXPECT_EQ(asked.size(), names + 1);
}
