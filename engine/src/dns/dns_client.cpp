#include "dns/dns_client.h"

#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>

#include "korvid/common/dns_message.h"
#include "net/global.h"
#include "net/socket_factory.h"
#include "route/domain_set.h"

namespace korvid::engine::dns {

namespace {

using namespace net;

// One try at a server; through a proxy it includes setting up the session.
constexpr auto kAttempt = std::chrono::seconds(4);

// Query ids are the only thing between an off-path guesser and a forged
// answer on the direct path: not from a predictable generator.
std::uint16_t randomId() {
  std::uint16_t id = 0;
  // getrandom may be interrupted by a signal and return -1, so the call repeats until both bytes
  // are filled.
  while (::getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
  }
  return id;
}

bool serves(const DnsServer& s, const std::string& name) {
  for (const auto& d : s.domains) {
    std::string v = common::asciiLower(d);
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

// Keeps the order of the remaining addresses and may leave none, which callers must expect.
std::vector<IpAddress> filter(std::vector<IpAddress> addrs, QueryStrategy s) {
  if (s == QueryStrategy::useIp) return addrs;
  int want = s == QueryStrategy::useIpv4 ? AF_INET : AF_INET6;
  std::erase_if(addrs, [&](const IpAddress& a) { return a.family != want; });
  return addrs;
}

}  // namespace

awaitable<Result<std::string>> exchangeOverStream(transport::Stream& stream, std::string query, Deadline deadline) {
  auto talk = [](transport::Stream& s, std::string framed) -> awaitable<std::string> {
    // The span points into framed, which is a by-value parameter and so outlives the write.
    std::span<const char> bytes(framed);
    co_await s.write(bytes);
    std::string in;
    bool head = co_await transport::readAtLeast(s, in, 2);
    if (!head) co_return std::string();
    std::size_t len = static_cast<unsigned char>(in[0]) << 8 | static_cast<unsigned char>(in[1]);
    // The count includes the two prefix bytes, since `in` still starts with them.
    bool whole = co_await transport::readAtLeast(s, in, 2 + len);
    if (!whole) co_return std::string();
    // Cuts off the prefix and anything read beyond this message.
    co_return in.substr(2, len);
  };
  std::string framed;
  // The length goes out high byte first: a 45-byte query is preceded by 0x00 0x2d.
  framed.push_back(static_cast<char>(query.size() >> 8));
  framed.push_back(static_cast<char>(query.size()));
  framed += query;
  auto r = co_await (talk(stream, std::move(framed)) || sleepUntil(deadline));
  if (r.index() == 1) co_return std::unexpected(Error{"i/o timeout", true});
  // An empty string stands for a stream that ended early; a message of length zero is reported the
  // same way.
  if (std::get<0>(r).empty()) co_return std::unexpected(Error{"connection closed"});
  co_return std::get<0>(std::move(r));
}

// Opens a fresh socket for each message and closes it on return, over TCP as well as UDP.
awaitable<Result<std::string>> exchangeDirect(IpAddress server, std::uint16_t port, bool tcp, std::string query,
                                              Deadline deadline) {
  if (tcp) {
    std::vector<IpAddress> target(1, server);
    auto sock = co_await connectAny(std::move(target), port, deadline);
    if (!sock) co_return std::unexpected(sock.error());
    transport::TcpStream stream(std::move(*sock));
    co_return co_await exchangeOverStream(stream, std::move(query), deadline);
  }
  auto ex = co_await asio::this_coro::executor;
  auto sock = openUdp(ex, server.family);
  if (!sock) co_return std::unexpected(sock.error());
  boost::system::error_code ec;
  // Connecting a UDP socket makes the kernel deliver only datagrams from this address and port,
  // and lets it report an unreachable port as a socket error.
  sock->connect(udp::endpoint(toAsio(server), port), ec);
  if (ec) co_return std::unexpected(Error{ec.message()});
  co_await sock->async_send(asio::buffer(query), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(Error{ec.message()});
  std::string buf(4096, '\0');
  // With redirect_error a failed receive completes normally and ends the race at once. As an
  // exception it would not count as a success for ||, and the wait would run on to the deadline.
  auto r = co_await (sock->async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec)) ||
                     sleepUntil(deadline));
  if (r.index() == 1) co_return std::unexpected(Error{"i/o timeout", true});
  if (ec) co_return std::unexpected(Error{ec.message()});
  buf.resize(std::get<0>(r));
  co_return buf;
}

// Turns a system_error from either path into an Error, so ask can treat it as one failed try.
awaitable<Result<std::string>> DnsClient::exchange(IpAddress server, std::uint16_t port, bool tcp, std::string query,
                                                   Deadline deadline) {
  try {
    if (exchange_) co_return co_await exchange_(server, port, tcp, std::move(query), deadline);
    co_return co_await exchangeDirect(server, port, tcp, std::move(query), deadline);
  } catch (const boost::system::system_error& e) {
    co_return std::unexpected(Error{e.code().message()});
  }
}

void DnsClient::remember(const std::string& name, std::uint16_t type, std::vector<IpAddress> addrs,
                         std::uint32_t ttl) {
  auto now = Clock::now();
  std::lock_guard lock(mutex_);
  // Replacing an existing key does not grow the cache, so room is made only for a new one: expired
  // entries go first, and if that frees nothing, the entry closest to expiring.
  if (cache_.size() >= kMaxCached && !cache_.contains({name, type})) {
    std::erase_if(cache_, [&](const auto& entry) { return entry.second.expires <= now; });
    if (cache_.size() >= kMaxCached) {
      auto soonest = std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
        return a.second.expires < b.second.expires;
      });
      cache_.erase(soonest);
    }
  }
  // Keeps entries between 10 seconds and an hour: a TTL of 0 becomes 10, and 86400 becomes 3600.
  ttl = std::clamp<std::uint32_t>(ttl, 10, 3600);
  cache_[{name, type}] = Cached{std::move(addrs), now + std::chrono::seconds(ttl)};
}

awaitable<Result<std::vector<IpAddress>>> DnsClient::ask(const DnsServer& server, const std::string& name,
                                                         std::uint16_t type, Deadline deadline) {
  {
    // The lock covers the cache check only; holding it across a co_await could block other users
    // of the cache while this coroutine is suspended.
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find({name, type}); it != cache_.end() && it->second.expires > Clock::now()) {
      co_return it->second.addrs;
    }
  }
  // The server must be given as an address literal, as no name is resolved to reach it.
  auto serverIp = parseIpLiteral(server.host);
  if (!serverIp) co_return std::unexpected(Error{"dns: bad server"});
  bool useTcp = server.kind == DnsServer::Kind::tcp;
  std::optional<Answer> answer;
  Error last{"lookup " + name + ": no answer"};
  // Two tries, plus one over TCP when an answer comes back truncated.
  for (int attempt = 0; attempt < 3 && !answer; ++attempt) {
    // The third round is for TCP only, so plain UDP stops after two tries.
    if (attempt == 2 && !useTcp) break;
    if (Clock::now() >= deadline) {
      last = Error{"lookup " + name + ": i/o timeout", true};
      break;
    }
    // Each try has its own id, so a late reply to an earlier try fails the id check below.
    std::uint16_t id = randomId();
    std::string query = buildQuery(id, name, type);
    // A name that cannot be encoded would fail the same way again, so there is no retry.
    if (query.empty()) co_return std::unexpected(Error{"lookup " + name + ": bad name"});
    auto until = std::min(deadline, Clock::now() + kAttempt);
    auto reply = co_await exchange(*serverIp, server.port, useTcp, std::move(query), until);
    if (!reply) {
      last = Error{"lookup " + name + ": " + reply.error().message, reply.error().timeout};
      continue;
    }
    auto a = parseResponse(*reply, type);
    if (!a || a->id != id) {
      last = Error{"lookup " + name + ": malformed answer"};
      continue;
    }
    if (a->truncated && !useTcp) {
      useTcp = true;
      // The loop's increment makes this 2, which leaves exactly one TCP round whether the
      // truncated answer came on the first or the second try.
      attempt = 1;  // the TCP try is the last
      continue;
    }
    answer = a;
  }
  if (!answer) co_return std::unexpected(last);
  // Code 3 (no such name) is a valid answer without addresses and is cached like one; other codes
  // are errors and are not cached.
  if (answer->rcode != 0 && answer->rcode != 3) {
    co_return std::unexpected(Error{"lookup " + name + ": server failure " + std::to_string(answer->rcode)});
  }
  remember(name, type, answer->addresses, answer->ttl);
  co_return answer->addresses;
}

awaitable<Result<std::vector<IpAddress>>> DnsClient::systemLookup(std::string name, Deadline deadline) {
  auto resolver = detail::systemResolver();
  // The lambda owns copies of all it needs, as it runs on a look-up pool thread.
  auto call = [resolver, name, deadline] { return resolver(name, deadline); };
  co_return co_await offload(lookupPool_, std::move(call));
}

awaitable<Result<std::vector<IpAddress>>> DnsClient::askServer(const DnsServer& server, const std::string& name,
                                                               QueryStrategy strategy, Deadline deadline) {
  if (server.kind == DnsServer::Kind::system) {
    auto found = co_await systemLookup(name, deadline);
    if (!found) co_return found;
    co_return filter(std::move(*found), strategy);
  }
  std::vector<Result<std::vector<IpAddress>>> results;
  if (strategy == QueryStrategy::useIp) {
    // Both families are asked at the same time. ask reports failures as values, so a failed query
    // for one family does not cancel the other.
    auto both = co_await (ask(server, name, kTypeA, deadline) && ask(server, name, kTypeAAAA, deadline));
    results.push_back(std::move(std::get<0>(both)));
    results.push_back(std::move(std::get<1>(both)));
  } else {
    auto one = co_await ask(server, name, strategy == QueryStrategy::useIpv4 ? kTypeA : kTypeAAAA, deadline);
    results.push_back(std::move(one));
  }
  std::vector<IpAddress> out;
  std::optional<Error> err;
  for (auto& r : results) {
    if (r) out.insert(out.end(), r->begin(), r->end());
    else if (!err) err = r.error();
  }
  // One family's failure is hidden when the other gave addresses: an A answer with a timed-out
  // AAAA query still succeeds. IPv4 addresses come first in the list.
  if (out.empty() && err) co_return std::unexpected(*err);
  co_return out;
}

awaitable<Result<std::vector<IpAddress>>> DnsClient::lookup(std::string rawName, QueryStrategy strategy,
                                                            Deadline deadline) {
  std::string name = common::asciiLower(rawName);
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (auto literal = parseIpLiteral(name)) co_return std::vector<IpAddress>{*literal};
  for (const auto& [host, addrs] : cfg_.hosts) {
    if (host == name) co_return filter(addrs, strategy);
  }
  if (cfg_.servers.empty()) {
    auto found = co_await systemLookup(name, deadline);
    if (!found) co_return found;
    co_return filter(std::move(*found), strategy);
  }
  // Servers that claim the name first, then (unless they opt out) the others in order.
  std::vector<const DnsServer*> order;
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
