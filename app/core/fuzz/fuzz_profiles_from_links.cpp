// Share links arrive from subscriptions, the clipboard and deep links: any bytes must
// give a list of profiles without crashing, and every profile must be writable JSON.
#include <cstddef>
#include <cstdint>
#include <string>

#include "korvid/appcore/links.h"
#include "korvid/appcore/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = korvid::appcore::sanitizeUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& p : korvid::appcore::profilesFromLinks(text)) {
    if (p.name.empty() || !p.link || p.config["remarks"] != p.name) __builtin_trap();
    (void)p.config.dump();
    (void)p.isNotice();
  }
  return 0;
}
