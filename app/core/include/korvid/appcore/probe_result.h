#pragma once

#include "korvid/common/tunnel_types.h"

namespace korvid::appcore {

/// One server measurement as the daemon reports it: the daemon's own record.
using korvid::ProbeResult;

}  // namespace korvid::appcore
