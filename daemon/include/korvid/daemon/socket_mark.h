#pragma once

#include <memory>
#include <string>
#include "korvid/common/types.h"

namespace korvid::daemon {

/// Prepares a socket before it connects or binds.
class Protector {
 public:
  virtual ~Protector() = default;
  /// True when the socket could be prepared.
  virtual bool protect(int fd) = 0;
};

/// Sets SO_MARK 1996 so the socket leaves through the host's own routes and
/// skips the tunnel's rule and firewall table. Needs CAP_NET_ADMIN.
class MarkProtector : public Protector {
 public:
  bool protect(int fd) override;
};

/// Runs the registered protector on a socket: "protect failed" when it
/// refuses. Without a registered protector every socket passes unchanged.
Result<void> controlSocket(int fd);

/// Registers the protector for the daemon's own sockets (once per process).
void registerProtector(std::shared_ptr<Protector> protector);

}  // namespace korvid::daemon
