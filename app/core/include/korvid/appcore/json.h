#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvid::appcore {

/// Engine configurations and documents keep the order in which keys were inserted.
using Json = nlohmann::ordered_json;

/// Deepest nesting of JSON documents we accept. Copying and writing a document recurse,
/// so a hostile body nested millions deep would otherwise exhaust the stack.
inline constexpr size_t kMaxJsonDepth = 512;

/// True when the text nests arrays and objects deeper than `limit` (strings are skipped).
bool jsonTooDeep(std::string_view text, size_t limit = kMaxJsonDepth);

}  // namespace korvid::appcore
