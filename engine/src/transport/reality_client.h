#pragma once

#include "transport/stream.h"
#include "transport/transport_settings.h"

namespace korvid::engine::transport {

/// The Reality handshake on a connected socket. A server that cannot show
/// the certificate our sealed hello asks for is taken for the real site it
/// impersonates: never a tunnel, whatever its certificate says.
net::awaitable<Result<StreamPtr>> realityHandshake(net::tcp::socket sock, const RealitySettings& reality,
                                                   const std::string& fallbackName, Deadline deadline);

}  // namespace korvid::engine::transport
