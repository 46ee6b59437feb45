// Profile configurations delivered by a subscription reach the tunnel builder unchecked:
// any JSON object must give either a configuration or a type error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "korvid/appcore/text.h"
#include "korvid/appcore/tunnel_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using korvid::appcore::Json;
  std::string text = korvid::appcore::sanitizeUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  if (korvid::appcore::jsonTooDeep(text)) return 0;
  Json config = Json::parse(text, nullptr, false);
  if (config.is_discarded() || !config.is_object()) return 0;
  korvid::appcore::Profile profile{"p", std::move(config), std::nullopt};
  auto plain = korvid::appcore::prepareConfig(profile, {}, {}, korvid::appcore::tunSettings());
  auto excluded = korvid::appcore::prepareConfig(profile, {"10.0.0.0/8", "1.2.3.4/32"}, {"steam", "Steam"},
                                                 korvid::appcore::tunSettings());
  for (const auto* out : {&plain, &excluded}) {
    if (*out && Json::parse(**out, nullptr, false).is_discarded()) __builtin_trap();
  }
  return 0;
}
