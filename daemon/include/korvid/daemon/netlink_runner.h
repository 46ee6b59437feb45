#pragma once

#include "korvid/daemon/net_setup.h"

namespace korvid::daemon {

/// A CommandRunner that does what `ip` and `nft` would, without starting them:
/// the command shapes setupNet and teardownNet produce are carried out over
/// rtnetlink and libnftables, sending what iproute2 sends for them, so the
/// kernel ends up in the same state. Any other command goes to `run` as it is.
/// A failure reads like the program's: "ARGS: exit status 2: RTNETLINK
/// answers: File exists". Safe to call from several threads.
CommandRunner netlinkRunner();

}  // namespace korvid::daemon
