#pragma once

// Key material that is overwritten when it goes: a std::string (so every
// function taking bytes takes it as it is) whose buffer is cleansed on
// destruction, on a new value and after a move. Secrets are made at their
// full size once; a Secret that grows leaves its old buffer behind.

#include <openssl/crypto.h>

#include <string>
#include <utility>

namespace korvid::engine::crypto {

class Secret : public std::string {
 public:
  Secret() = default;
  Secret(std::string s) : std::string(std::move(s)) {}
  Secret(std::string_view s) : std::string(s) {}
  Secret(const Secret&) = default;
  Secret(Secret&& o) noexcept : std::string(std::move(static_cast<std::string&>(o))) { o.wipe(); }
  Secret& operator=(const Secret& o) {
    if (this != &o) {
      wipe();
      std::string::operator=(o);
    }
    return *this;
  }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      wipe();
      std::string::operator=(std::move(static_cast<std::string&>(o)));
      o.wipe();
    }
    return *this;
  }
  Secret& operator=(std::string s) {
    wipe();
    std::string::operator=(std::move(s));
    return *this;
  }
  ~Secret() { wipe(); }

  /// Overwrites the whole buffer (the short-string one too) and empties it.
  void wipe() {
    OPENSSL_cleanse(data(), capacity());
    clear();
  }
};

}  // namespace korvid::engine::crypto
