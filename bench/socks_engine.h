#pragma once

// An engine instance with a socks inbound in front of one outbound: how the
// throughput benchmarks drive our engine with curl.

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "interop_fixture.h"
#include "korvid/engine/engine.h"

namespace bench {

struct SocksEngine {
  std::unique_ptr<korvid::engine::Instance> instance;
  std::uint16_t port = interop::freePort();
  explicit SocksEngine(const nlohmann::json& outbound) {
    nlohmann::json cfg = {
        {"inbounds", nlohmann::json::array({{{"listen", "127.0.0.1"}, {"port", port}, {"protocol", "socks"}}})},
        {"outbounds", nlohmann::json::array({outbound})}};
    auto made = korvid::engine::Instance::create(cfg.dump());
    if (!made) {
      std::fprintf(stderr, "engine: %s\n", made.error().message.c_str());
      return;
    }
    instance = std::move(*made);
    if (!instance->start()) instance.reset();
  }
  ~SocksEngine() {
    if (instance) (void)instance->close();
  }
};

}  // namespace bench
