#pragma once

// The seam between korvidd and the proxy engine "rook". The daemon sees the
// engine only through this header; everything else in engine/ is private.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "korvid/common/types.h"

namespace korvid::engine {

using korvid::Clock;
using korvid::Deadline;
using korvid::Error;
using korvid::Result;

struct Version {
  int major, minor, patch;
};

/// The engine's version, reported by the daemon's "status".
Version version();
/// The engine's name: "rook".
std::string_view name();

using korvid::IpAddress;
using korvid::Network;

/// Runs on every socket the engine opens, before it connects or binds.
/// An error fails that dial or listen.
using SocketHook = std::function<Result<void>(int fd, Network network)>;
/// Resolves a host name to addresses. Used for every name the configuration
/// leaves to "the system": server addresses, freedom outbounds.
using Resolver = std::function<Result<std::vector<IpAddress>>(std::string_view host, Deadline)>;

/// The directory with geoip.dat and geosite.dat. Set before any instance.
void setAssetDir(std::string dir);
std::string assetDir();
/// Installs the hook called for every engine socket; replaces any earlier one.
void setSocketHook(SocketHook hook);
/// Installs the resolver for host names; the default uses the host's own.
void setSystemResolver(Resolver resolver);
/// Receives the engine's rare notices (one line each, never a secret); the
/// default writes them to standard error.
using LogSink = std::function<void(std::string_view line)>;
void setLogSink(LogSink sink);

/// A connected stream socket; owns its descriptor.
class Stream {
 public:
  Stream() = default;
  explicit Stream(int fd) : fd_(fd) {}
  Stream(Stream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Stream& operator=(Stream&& other) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class InstanceImpl;

/// One engine configuration, running or not.
class Instance {
 public:
  /// Parses and checks the JSON configuration. Anything the engine cannot run
  /// yet is refused with an error naming it, so nothing runs half-configured.
  static Result<std::unique_ptr<Instance>> create(std::string_view json);
  ~Instance();

  /// Starts the inbounds; a "tun" inbound creates its device here.
  Result<void> start();
  /// Stops every task, removes the device and waits. Safe to call twice.
  Result<void> close();
  /// A named traffic counter ("inbound>>>TAG>>>traffic>>>uplink"), if it exists.
  std::optional<std::int64_t> counter(std::string_view name) const;
  /// Connects to host:port through the instance's routing and outbounds,
  /// blocking until connected or the deadline passes.
  Result<Stream> dial(Network network, std::string host, std::uint16_t port, Deadline deadline);
  /// The host's network changed (default route, its device or the uplink's
  /// addresses), or with `paused` the machine or process slept: kept server
  /// connections move to the new path or are dropped, and cached answers go.
  /// Returns at once; the work runs on the instance's loop.
  void networkChanged(bool paused = false);

 private:
  explicit Instance(std::unique_ptr<InstanceImpl> impl);
  std::unique_ptr<InstanceImpl> impl_;
};

}  // namespace korvid::engine
