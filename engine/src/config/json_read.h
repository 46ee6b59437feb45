#pragma once

// The few ways the configuration readers look into JSON. A null member
// counts as absent everywhere.

#include <nlohmann/json.hpp>
#include <string>

#include "korvid/engine/engine.h"

namespace korvid::engine::config::json_read {

using nlohmann::json;

inline Error refuse(std::string text) {
  return Error{std::move(text)};
}

/// The member `key` of an object, unless it is missing or null.
inline const json* find(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

/// The text member `key`, or `fallback` when it is missing or not a text.
inline std::string stringOr(const json& obj, const char* key, std::string fallback = {}) {
  const json* v = find(obj, key);
  if (!v || !v->is_string()) return fallback;
  return v->get<std::string>();
}

}  // namespace korvid::engine::config::json_read
