#include "inbound/tun/tcp_nat.h"

#include <cstring>
#include <string_view>

namespace korvid::engine::inbound::tun {

TcpNat::TcpNat(std::uint16_t first, std::uint16_t last)
    : first_(first),
      last_(last),
      next_(first),
      byPort_(static_cast<std::size_t>(last - first) + 1) {}

TcpNat::Key TcpNat::keyOf(const TcpFlow& f) {
  Key k{};
  std::memcpy(k.data(), f.src.ip.bytes.data(), 16);
  std::memcpy(k.data() + 16, f.dst.ip.bytes.data(), 16);
  k[32] = static_cast<std::uint8_t>(f.src.port >> 8);
  k[33] = static_cast<std::uint8_t>(f.src.port);
  k[34] = static_cast<std::uint8_t>(f.dst.port >> 8);
  k[35] = static_cast<std::uint8_t>(f.dst.port);
  return k;
}

std::size_t TcpNat::KeyHash::operator()(const Key& k) const noexcept {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

std::optional<std::uint16_t> TcpNat::outbound(const TcpFlow& flow, std::uint8_t tcpFlags,
                                              Clock::time_point now) {
  Key key = keyOf(flow);
  bool opening = (tcpFlags & packet::kSyn) && !(tcpFlags & packet::kAck);
  std::lock_guard lock(mutex_);
  if (auto it = byFlow_.find(key); it != byFlow_.end()) {
    std::uint16_t port = it->second;
    auto& e = *byPort_[port - first_];
    // The client has given up on the old connection and starts over with
    // the same pair. The kernel still holds the old one under the old port
    // (often in TIME_WAIT, and the listener has taken it once), so the new
    // one must not land there.
    if (!(opening && e.closing())) {
      e.last = now;
      if (tcpFlags & packet::kRst) e.reset = true;
      if (tcpFlags & packet::kFin) e.finFromClient = true;
      return port;
    }
    eraseLocked(port);
  }
  if (!opening || used_ == byPort_.size()) return std::nullopt;
  // Round robin over the range keeps a freed port unused for as long as
  // possible, so late packets of an old flow do not reach a new one.
  while (byPort_[next_ - first_])
    next_ = next_ == last_ ? first_ : static_cast<std::uint16_t>(next_ + 1);
  std::uint16_t port = next_;
  next_ = next_ == last_ ? first_ : static_cast<std::uint16_t>(next_ + 1);
  byPort_[port - first_] = Entry{flow, now, nextId_++};
  byFlow_.emplace(key, port);
  ++used_;
  return port;
}

std::optional<TcpFlow> TcpNat::inbound(std::uint16_t port, std::uint8_t tcpFlags,
                                       Clock::time_point now) {
  if (port < first_ || port > last_) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto& e = byPort_[port - first_];
  if (!e) return std::nullopt;
  e->last = now;
  if (tcpFlags & packet::kRst) e->reset = true;
  if (tcpFlags & packet::kFin) e->finToClient = true;
  return e->flow;
}

std::optional<TcpNat::Accepted> TcpNat::accept(std::uint16_t port) {
  if (port < first_ || port > last_) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto& e = byPort_[port - first_];
  if (!e || e->accepted) return std::nullopt;
  e->accepted = true;
  return Accepted{e->flow, e->id};
}

void TcpNat::release(std::uint16_t port, std::uint64_t id, Clock::time_point now) {
  if (port < first_ || port > last_) return;
  std::lock_guard lock(mutex_);
  auto& e = byPort_[port - first_];
  if (e && e->id == id) {
    e->released = true;
    e->last = now;
  }
}

void TcpNat::eraseLocked(std::uint16_t port) {
  auto& e = byPort_[port - first_];
  if (!e) return;
  byFlow_.erase(keyOf(e->flow));
  e.reset();
  --used_;
}

void TcpNat::sweep(Clock::time_point now, Clock::duration unaccepted, Clock::duration released) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < byPort_.size() && used_ > 0; ++i) {
    auto& e = byPort_[i];
    if (!e) continue;
    bool stale =
        (!e->accepted && now - e->last > unaccepted) || (e->released && now - e->last > released);
    if (stale) eraseLocked(static_cast<std::uint16_t>(first_ + i));
  }
}

std::size_t TcpNat::size() const {
  std::lock_guard lock(mutex_);
  return used_;
}

}  // namespace korvid::engine::inbound::tun
