#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "korvid/appcore/subscription.h"
#include "korvid/common/tunnel_types.h"

namespace korvid::appcore {

// Short texts for the screens. `lang` is "en" or "ru"; anything else reads as English.

/// "1.5 MB/s" or "12 KB/s".
std::string speed(std::string_view lang, double bytesPerSecond);
/// "hh:mm:ss", hours not wrapped at 24.
std::string duration(std::chrono::milliseconds span);
/// "512 KB", "1.5 MB" or "2.0 GB" (powers of 1024).
std::string bytes(std::string_view lang, int64_t count);
/// "5.0 GB".
std::string gigabytes(std::string_view lang, int64_t count);
/// "HH:mm" on the same local day as `now`, else "dd.MM HH:mm".
std::string when(std::string_view lang, std::chrono::system_clock::time_point t,
                 std::chrono::system_clock::time_point now);
/// Latency chip text of a probe result.
std::string probeText(std::string_view lang, const ProbeResult& result);
/// Splits a leading flag (a first word without letters or digits) from a server name.
std::pair<std::optional<std::string>, std::string> splitRemarks(std::string_view name);
/// One sentence explaining a subscription failure by its kind.
std::string subErrorText(std::string_view lang, SubErrorKind kind);
std::string subErrorText(std::string_view lang, const SubError& error);
/// "5 days left" / "Осталось 5 дней", with the language's plural rules.
std::string daysLeftText(std::string_view lang, int64_t days);

}  // namespace korvid::appcore
