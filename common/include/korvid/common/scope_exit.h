#pragma once

#include <utility>

namespace korvid {

/// Runs a function when the scope ends, however it ends: the one guard for
/// releasing what a coroutine or a function holds on every way out.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) f_();
  }
  /// Keeps the function from running.
  void dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace korvid
