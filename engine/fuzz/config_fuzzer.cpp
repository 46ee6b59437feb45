// libFuzzer target over the configuration loader: any text either loads or
// is refused with an error, never a crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvid/engine/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto inst = korvid::engine::Instance::create(text);
  if (inst) (void)(*inst)->counter("inbound>>>socks>>>traffic>>>uplink");
  return 0;
}
