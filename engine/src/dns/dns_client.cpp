#include "dns/dns_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <random>

#include "dns/dns_message.h"
#include "global.h"
#include "net/socket_factory.h"
#include "route/domain_set.h"

namespace korvid::engine::dns {

namespace {

using namespace net;

constexpr auto kAttempt = std::chrono::seconds(2);

std::uint16_t randomId() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return static_cast<std::uint16_t>(rng());
}

bool serves(const config::DnsServer& s, const std::string& name) {
  for (const auto& d : s.domains) {
    std::string v = route::toLower(d);
    if (v.starts_with("domain:")) v = v.substr(7);
    else if (v.starts_with("full:")) {
      if (name == v.substr(5)) return true;
      continue;
    }
    if (name == v || (name.size() > v.size() && name.ends_with(v) && name[name.size() - v.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

awaitable<std::string> exchangeTcp(tcp::socket& sock, const std::string& framed) {
  co_await asio::async_write(sock, asio::buffer(framed), asio::use_awaitable);
  std::string len(2, '\0');
  co_await asio::async_read(sock, asio::buffer(len), asio::use_awaitable);
  std::string body(static_cast<unsigned char>(len[0]) << 8 | static_cast<unsigned char>(len[1]), '\0');
  co_await asio::async_read(sock, asio::buffer(body), asio::use_awaitable);
  co_return body;
}

std::vector<IpAddress> filter(std::vector<IpAddress> addrs, config::QueryStrategy s) {
  if (s == config::QueryStrategy::useIp) return addrs;
  int want = s == config::QueryStrategy::useIpv4 ? AF_INET : AF_INET6;
  std::erase_if(addrs, [&](const IpAddress& a) { return a.family != want; });
  return addrs;
}

}  // namespace

awaitable<Result<std::vector<IpAddress>>> DnsClient::ask(const config::DnsServer& server, const std::string& name,
                                                         std::uint16_t type, Deadline deadline) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find({name, type}); it != cache_.end() && it->second.expires > Clock::now()) {
      co_return it->second.addrs;
    }
  }
  auto ex = co_await asio::this_coro::executor;
  auto serverIp = parseIpLiteral(server.host);
  if (!serverIp) co_return std::unexpected(Error{"dns: bad server"});
  std::uint16_t id = randomId();
  std::string query = buildQuery(id, name, type);
  if (query.empty()) co_return std::unexpected(Error{"lookup " + name + ": bad name"});
  std::optional<Answer> answer;
  Error last{"lookup " + name + ": no answer"};
  bool useTcp = server.kind == config::DnsServer::Kind::tcp;
  std::vector<char> buf(4096);
  for (int attempt = 0; attempt < 2 && !useTcp && !answer; ++attempt) {
    auto sock = openUdp(ex, serverIp->family);
    if (!sock) co_return std::unexpected(sock.error());
    udp::endpoint to(toAsio(*serverIp), server.port);
    boost::system::error_code ec;
    sock->connect(to, ec);
    if (ec) {
      last = Error{"lookup " + name + ": " + ec.message()};
      break;
    }
    co_await sock->async_send(asio::buffer(query), asio::redirect_error(asio::use_awaitable, ec));
    auto until = std::min(deadline, Clock::now() + kAttempt);
    for (;;) {
      std::size_t n = 0;
      auto r = co_await (sock->async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec)) ||
                         sleepUntil(until));
      if (r.index() == 1) {
        last = Error{"lookup " + name + ": i/o timeout", true};
        break;
      }
      n = std::get<0>(r);
      if (ec) {
        last = Error{"lookup " + name + ": " + ec.message()};
        break;
      }
      auto a = parseResponse(std::string_view(buf.data(), n), type);
      if (!a || a->id != id) continue;  // not ours: keep waiting
      if (a->truncated) {
        useTcp = true;
        break;
      }
      answer = a;
      break;
    }
    if (Clock::now() >= deadline) break;
  }
  if (useTcp && !answer) {
    std::vector<IpAddress> target(1, *serverIp);
    auto sock = co_await connectAny(std::move(target), server.port, std::min(deadline, Clock::now() + kAttempt));
    if (!sock) co_return std::unexpected(Error{"lookup " + name + ": " + sock.error().message, sock.error().timeout});
    std::string framed;
    framed.push_back(static_cast<char>(query.size() >> 8));
    framed.push_back(static_cast<char>(query.size()));
    framed += query;
    try {
      auto r = co_await (exchangeTcp(*sock, framed) || sleepUntil(std::min(deadline, Clock::now() + kAttempt)));
      if (r.index() == 1) co_return std::unexpected(Error{"lookup " + name + ": i/o timeout", true});
      auto a = parseResponse(std::get<0>(r), type);
      if (a && a->id == id) answer = a;
    } catch (const boost::system::system_error& e) {
      co_return std::unexpected(Error{"lookup " + name + ": " + e.code().message()});
    }
  }
  if (!answer) co_return std::unexpected(last);
  if (answer->rcode != 0 && answer->rcode != 3) {
    co_return std::unexpected(Error{"lookup " + name + ": server failure " + std::to_string(answer->rcode)});
  }
  {
    std::lock_guard lock(mutex_);
    auto ttl = std::clamp<std::uint32_t>(answer->ttl, 10, 3600);
    cache_[{name, type}] = Cached{answer->addresses, Clock::now() + std::chrono::seconds(ttl)};
  }
  co_return answer->addresses;
}

awaitable<Result<std::vector<IpAddress>>> DnsClient::askServer(const config::DnsServer& server,
                                                               const std::string& name,
                                                               config::QueryStrategy strategy, Deadline deadline) {
  if (server.kind == config::DnsServer::Kind::system) {
    auto resolver = detail::systemResolver();
    auto call = [resolver, name, deadline] { return resolver(name, deadline); };
    auto found = co_await offload(pool_, std::move(call));
    if (!found) co_return found;
    co_return filter(std::move(*found), strategy);
  }
  std::vector<IpAddress> out;
  std::optional<Error> err;
  if (strategy != config::QueryStrategy::useIpv6) {
    auto a = co_await ask(server, name, kTypeA, deadline);
    if (a) out.insert(out.end(), a->begin(), a->end());
    else err = a.error();
  }
  if (strategy != config::QueryStrategy::useIpv4) {
    auto a = co_await ask(server, name, kTypeAAAA, deadline);
    if (a) out.insert(out.end(), a->begin(), a->end());
    else if (!err) err = a.error();
  }
  if (out.empty() && err) co_return std::unexpected(*err);
  co_return out;
}

awaitable<Result<std::vector<IpAddress>>> DnsClient::lookup(std::string rawName, config::QueryStrategy strategy,
                                                            Deadline deadline) {
  std::string name = route::toLower(rawName);
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (auto literal = parseIpLiteral(name)) co_return std::vector<IpAddress>{*literal};
  for (const auto& [host, addrs] : cfg_.hosts) {
    if (host == name) co_return filter(addrs, strategy);
  }
  if (cfg_.servers.empty()) {
    config::DnsServer system;
    system.kind = config::DnsServer::Kind::system;
    co_return co_await askServer(system, name, strategy, deadline);
  }
  // Servers that claim the name first, then (unless they opt out) the others in order.
  std::vector<const config::DnsServer*> order;
  for (const auto& s : cfg_.servers) {
    if (serves(s, name)) order.push_back(&s);
  }
  for (const auto& s : cfg_.servers) {
    if (!s.skipFallback && std::find(order.begin(), order.end(), &s) == order.end()) order.push_back(&s);
  }
  Error last{"lookup " + name + ": no such host"};
  for (const auto* s : order) {
    if (Clock::now() >= deadline) co_return std::unexpected(Error{"lookup " + name + ": i/o timeout", true});
    auto found = co_await askServer(*s, name, strategy, deadline);
    if (found && !found->empty()) co_return found;
    if (!found) last = found.error();
  }
  co_return std::unexpected(last);
}

}  // namespace korvid::engine::dns
