#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace korvid::engine::net {

/// The datagram bytes one instance holds on their way out: queued while a
/// session opens, or in flight through a slow proxy or an upstream that does
/// not answer. Per-session caps alone still let many sessions (tun and SOCKS
/// alike) pile up memory together; past this budget datagrams are dropped,
/// as a congested link drops them. Used on the instance's io thread only.
class UdpBudget {
  struct State {
    std::size_t limit;
    std::size_t used = 0;
  };

 public:
  static constexpr std::size_t kDefaultBytes = std::size_t{4} << 20;

  /// Holds a datagram's bytes against the budget until it is dropped.
  class Charge {
   public:
    Charge() = default;
    Charge(std::shared_ptr<State> state, std::size_t bytes) : state_(std::move(state)), bytes_(bytes) {}
    Charge(Charge&&) noexcept = default;
    Charge& operator=(Charge&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
        bytes_ = o.bytes_;
      }
      return *this;
    }
    ~Charge() { release(); }

   private:
    void release() {
      if (state_) std::exchange(state_, nullptr)->used -= bytes_;
    }
    // Shared so that a charge may outlive the instance's dispatcher in a
    // coroutine frame that is torn down last.
    std::shared_ptr<State> state_;
    std::size_t bytes_ = 0;
  };

  explicit UdpBudget(std::size_t bytes = kDefaultBytes) : state_(std::make_shared<State>(State{bytes})) {}

  /// A charge for `bytes`, or nothing when they do not fit: drop the datagram.
  std::optional<Charge> take(std::size_t bytes) {
    if (bytes > state_->limit - std::min(state_->limit, state_->used)) return std::nullopt;
    state_->used += bytes;
    return Charge(state_, bytes);
  }
  void setLimit(std::size_t bytes) { state_->limit = bytes; }
  std::size_t used() const { return state_->used; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvid::engine::net
