// Subscription bodies come from the network and the cache. The first input byte picks
// header values so the metadata reader is exercised too.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "korvid/appcore/subscription.h"
#include "korvid/appcore/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto split = raw.find('\n');
  std::string head = korvid::appcore::sanitizeUtf8(split == std::string_view::npos ? std::string_view() : raw.substr(0, split));
  std::string body = korvid::appcore::sanitizeUtf8(split == std::string_view::npos ? raw : raw.substr(split + 1));
  korvid::appcore::Headers headers{{"subscription-userinfo", head}, {"profile-update-interval", head},
                                   {"profile-title", head}, {"announce", head}, {"korvid-status", head}};
  auto sub = korvid::appcore::parseSubscription(body, headers);
  if (!sub) return 0;
  std::set<std::string> names;
  for (const auto& p : sub->servers()) {
    if (!names.insert(p.name).second) __builtin_trap();  // server names must be unique
  }
  (void)sub->sections();
  (void)sub->info.toJson().dump();
  (void)sub->info.announceLines();
  for (const auto& p : sub->profiles) (void)p.config.dump(-1, ' ', false, korvid::appcore::Json::error_handler_t::replace);
  return 0;
}
