#pragma once

#include <string>
#include <string_view>

namespace korvid::daemon {

/// One line on standard error, stamped with the local date and time (the journal keeps it).
void logLine(const std::string& text);

/// Tells the service manager about the daemon's state ("READY=1", "STOPPING=1") through
/// $NOTIFY_SOCKET; nothing without one. A lost message is not an error of the daemon's.
void notifyServiceManager(std::string_view state);

}  // namespace korvid::daemon
