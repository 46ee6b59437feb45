// The DNS message codec on bytes from anyone who can reach a resolver
// socket: parsing never reads past the message, and what parses re-encodes
// to a message that parses back to the same question and answer.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "korvid/common/dns_message.h"

using namespace korvid;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (std::uint16_t type : {dns::kTypeA, dns::kTypeAAAA}) {
    if (auto a = dns::parseResponse(in, type)) {
      for (const auto& ip : a->addresses) check(ip.family == (type == dns::kTypeA ? AF_INET : AF_INET6));
    }
  }
  dns::isReplyTo(in, in.substr(0, size / 2));

  auto q = dns::parseQuery(in);
  if (!q) return 0;
  // The name as a query carries it again: trailing dots are not part of it.
  std::string name = q->name;
  while (!name.empty() && name.back() == '.') name.pop_back();
  const std::string query = dns::buildQuery(q->id, q->name, q->type);
  if (!query.empty()) {
    auto again = dns::parseQuery(query);
    check(again && again->id == q->id && again->name == name && again->type == q->type && again->recursionDesired);
  }

  // An answer to it with addresses taken from the input.
  std::vector<IpAddress> addresses;
  for (std::size_t at = 0; at + 16 <= size && addresses.size() < 4; at += 16) {
    IpAddress ip;
    ip.family = (data[at] & 1) ? AF_INET6 : AF_INET;
    for (std::size_t i = 0; i < 16; ++i) ip.bytes[i] = (ip.family == AF_INET && i >= 4) ? 0 : data[at + i];
    addresses.push_back(ip);
  }
  const std::uint32_t ttl = size > 3 ? (std::uint32_t{data[size - 1]} << 8 | data[size - 2]) : 300;
  const int rcode = size ? data[0] & 0xf : 0;
  const std::string response = dns::buildResponse(*q, addresses, ttl, rcode);
  if (response.empty()) return 0;
  if (q->type != dns::kTypeA && q->type != dns::kTypeAAAA) return 0;
  auto answer = dns::parseResponse(response, q->type);
  check(answer && answer->id == q->id && answer->rcode == rcode && !answer->truncated);
  std::vector<IpAddress> expected;
  for (const auto& ip : addresses) {
    if (ip.family == (q->type == dns::kTypeA ? AF_INET : AF_INET6)) expected.push_back(ip);
  }
  check(answer->addresses.size() == expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    check(answer->addresses[i].family == expected[i].family);
    check(std::memcmp(answer->addresses[i].bytes.data(), expected[i].bytes.data(),
                      expected[i].family == AF_INET ? 4 : 16) == 0);
  }
  check(answer->ttl == (expected.empty() ? 60 : ttl));
  if (q->qclass == 1 && !query.empty() && name == q->name) check(dns::isReplyTo(response, query));
  return 0;
}
