#pragma once

#include "korvid/daemon/net_setup.h"

namespace korvid::daemon {

/// A NetRunner that does what `ip` and `nft` would for each operation, without
/// starting them: rtnetlink and libnftables, sending what iproute2 sends, so
/// the kernel ends up in the same state. A failure reads like the program's:
/// "COMMAND LINE: exit status 2: RTNETLINK answers: File exists". Safe to call
/// from several threads.
NetRunner netlinkRunner();

}  // namespace korvid::daemon
