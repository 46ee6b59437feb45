#pragma once

#include "config/config.h"
#include "dispatcher.h"
#include "net/asio_net.h"

namespace korvid::engine::inbound {

/// Serves one SOCKS5 UDP ASSOCIATE on its control connection `client`: opens
/// the relay socket, answers the request, and relays datagrams until the
/// control connection ends or the association idles.
net::awaitable<void> runUdpAssociation(const config::Inbound& cfg, Dispatcher& dispatcher, net::tcp::socket client);

}  // namespace korvid::engine::inbound
