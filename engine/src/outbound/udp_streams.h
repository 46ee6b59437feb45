#pragma once

#include <functional>

#include "outbound/proxy_outbound.h"

namespace korvid::engine::outbound {

/// Opens the stream that carries the datagrams for one destination.
using FlowOpener =
    std::function<net::awaitable<Result<transport::StreamPtr>>(std::string host, std::uint16_t port, Deadline)>;

/// A datagram session made of one stream per destination (VLESS, VMess).
/// With `lengthPrefixed` each datagram has a 2-byte length in front;
/// otherwise each write and each read of the stream is one datagram.
std::unique_ptr<PacketConn> makeStreamPacketConn(const boost::asio::any_io_executor& ex, FlowOpener open,
                                                 bool lengthPrefixed = true);

}  // namespace korvid::engine::outbound
