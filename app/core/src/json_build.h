#pragma once

#include <utility>

#include "korvid/appcore/json.h"

namespace korvid::appcore {

// Builders that size containers up front: profiles are built by the thousand, and every
// vector regrowth is an allocation and a copy.

inline Json objectOf(size_t capacity) {
  Json j = Json::object();
  j.get_ref<Json::object_t&>().reserve(capacity);
  return j;
}

inline Json arrayOf(Json&& only) {
  Json j = Json::array();
  auto& a = j.get_ref<Json::array_t&>();
  a.reserve(1);
  a.push_back(std::move(only));
  return j;
}

inline Json objectOf(const char* key, Json&& value) {
  Json j = objectOf(1);
  j.get_ref<Json::object_t&>().emplace(key, std::move(value));
  return j;
}

}  // namespace korvid::appcore
