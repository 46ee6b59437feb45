#pragma once

// Carrying one TCP connection both ways once its server side is open: socket
// to socket by splice(2) (freedom), or socket to an outbound's stream, which
// copies through the stream's layers until they step aside and then splices.

#include <chrono>
#include <string>
#include <vector>

#include "net/asio_net.h"
#include "stats/stats.h"
#include "transport/stream.h"

namespace korvid::engine::outbound {

/// Relays a client socket and an outbound stream both ways until both ends
/// close or the connection idles for `idle`. `first` goes out before anything
/// else (possibly empty: it still sends the protocol's request).
/// `clientEnded`: the client's end of the stream was already read (it closed
/// while its first bytes were being sniffed); it is passed on at once.
net::awaitable<void> relayStream(net::tcp::socket& client, transport::Stream& server, std::string first,
                                 const std::vector<stats::Counter*>& up, const std::vector<stats::Counter*>& down,
                                 std::chrono::seconds idle, bool clientEnded = false);

/// Relays two sockets both ways by splice(2), with the same ending rules as
/// relayStream: both ends closed, the idle time passed, or a failure.
/// `clientEnded`: the client's end was already read while sniffing.
net::awaitable<void> relaySockets(net::tcp::socket& client, net::tcp::socket& server,
                                  const std::vector<stats::Counter*>& up, const std::vector<stats::Counter*>& down,
                                  std::chrono::seconds idle, bool clientEnded = false);

}  // namespace korvid::engine::outbound
