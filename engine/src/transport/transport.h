#pragma once

#include <vector>

#include "transport/stream.h"
#include "transport/transport_settings.h"

namespace korvid::engine::transport {

/// Connects to the server (the first of `addrs` that answers) and stacks the
/// configured layers: TLS, then ws / httpupgrade / the tcp HTTP header. The
/// ws handshake may wait for the first write when it carries early data.
net::awaitable<Result<StreamPtr>> dialTransport(const StreamSettings& ss, std::vector<IpAddress> addrs,
                                                std::uint16_t port, const std::string& serverHost, Deadline deadline);

/// Returns `pending` before anything from the inner stream.
class PrefixedStream final : public LayeredStream {
 public:
  PrefixedStream(StreamPtr inner, std::string pending) : LayeredStream(std::move(inner)), pending_(std::move(pending)) {}
  net::awaitable<std::size_t> read(std::span<char> buf) override;
  net::tcp::socket* rawWriteSocket() override { return inner_->rawWriteSocket(); }
  net::tcp::socket* rawReadSocket() override { return pending_.empty() ? inner_->rawReadSocket() : nullptr; }

 private:
  std::string pending_;
};

/// The tcp transport's fake HTTP/1.1 request that precedes the first write.
std::string httpHeaderRequest(const StreamSettings& ss, const std::string& serverHost);
/// The httpupgrade request.
std::string httpUpgradeRequest(const std::string& host, const std::string& path);

}  // namespace korvid::engine::transport
