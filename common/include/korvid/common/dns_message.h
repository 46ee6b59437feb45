#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvid/common/types.h"

namespace korvid::dns {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAAAA = 28;

struct Question {
  std::uint16_t id = 0;
  std::string name;  // lower case, no trailing dot
  std::uint16_t type = 0;
  std::uint16_t qclass = 1;
  bool recursionDesired = true;
};

struct Answer {
  std::uint16_t id = 0;
  int rcode = 0;
  bool truncated = false;
  std::vector<IpAddress> addresses;
  std::uint32_t ttl = 0;  // smallest TTL of the address records
};

/// A query with one question, recursion desired.
std::string buildQuery(std::uint16_t id, std::string_view name, std::uint16_t type);
/// Reads the first question of a query; nothing for malformed input.
std::optional<Question> parseQuery(std::string_view message);
/// Reads the addresses of type `type` from a response; nothing for malformed input.
std::optional<Answer> parseResponse(std::string_view message, std::uint16_t type);
/// True when `reply` answers `query`: the same id, a response, and the same
/// question (names compared without case). Anything else on the socket is
/// not ours to believe.
bool isReplyTo(std::string_view reply, std::string_view query);
/// A response to `q` carrying `addresses` (of q.type), or an error code.
std::string buildResponse(const Question& q, const std::vector<IpAddress>& addresses, std::uint32_t ttl, int rcode = 0);

}  // namespace korvid::dns
