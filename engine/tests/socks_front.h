#pragma once

// An engine instance with one SOCKS inbound in front of the outbound under
// test, for the interop tests that speak to it as any SOCKS client would.

#include <nlohmann/json.hpp>
#include <string>

#include "interop_fixture.h"
#include "korvid/engine/engine.h"

namespace interop {

/// Bytes that differ at every offset, so a lost or moved byte shows.
inline std::string payload(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

struct Engine {
  explicit Engine(nlohmann::json outbound) {
    using nlohmann::json;
    socksPort = freePort();
    outbound["tag"] = "proxy";
    json cfg = {{"inbounds", json::array({{{"tag", "socks"},
                                           {"listen", "127.0.0.1"},
                                           {"port", socksPort},
                                           {"protocol", "socks"},
                                           {"settings", {{"udp", true}}}}})},
                {"outbounds", json::array({outbound})}};
    auto made = korvid::engine::Instance::create(cfg.dump());
    if (!made) {
      error = made.error().message;
      return;
    }
    instance = std::move(*made);
    if (auto ok = instance->start(); !ok) error = ok.error().message;
  }
  ~Engine() {
    if (instance) (void)instance->close();
  }
  std::unique_ptr<korvid::engine::Instance> instance;
  std::string error;
  std::uint16_t socksPort = 0;
};

}  // namespace interop
