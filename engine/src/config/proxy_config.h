#pragma once

#include <nlohmann/json.hpp>

#include "korvid/engine/engine.h"
#include "outbound/proxy_settings.h"

namespace korvid::engine::config {

using outbound::ProxySettings;
using transport::StreamSettings;
using transport::TlsSettings;

/// True for the protocols this directory implements.
bool isProxyProtocol(const std::string& protocol);

/// Reads the "settings" and "streamSettings" of a vless, vmess, trojan or
/// shadowsocks outbound. Refuses what the engine cannot speak with an error
/// naming it; no error text carries a password or an id.
Result<ProxySettings> parseProxySettings(const nlohmann::json& outbound, const std::string& protocol);

/// Reads "streamSettings" alone.
Result<StreamSettings> parseStreamSettings(const nlohmann::json* streamSettings);

}  // namespace korvid::engine::config
