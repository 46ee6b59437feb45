#include "korvid/appservices/daemon_client.h"

#include <QLocalSocket>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "korvid/appcore/text.h"
#include "korvid/common/control_protocol.h"
#include "wake.h"

namespace korvid::appservices {

namespace {

using namespace std::chrono_literals;
namespace wire = korvid::control;

// Field readers for the daemon's replies. A field of the wrong type means the daemon and the
// app disagree about the protocol; it becomes a TunnelError so callers see one failure type.
[[noreturn]] void badField(const char* key) {
  throw TunnelError(std::string("korvidd: bad reply field \"") + key + "\"", false);
}

int64_t intOr0(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) badField(key);
  return it->get<int64_t>();
}

std::string textOrEmpty(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) badField(key);
  return it->get<std::string>();
}

bool isTrue(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

TunnelState _state(const Json& reply) {
  TunnelState s;
  s.running = isTrue(reply, wire::reply::running);
  auto since = reply.find(wire::reply::since);
  if (since != reply.end() && !since->is_null()) {
    if (!since->is_number_integer()) badField("since");
    int64_t seconds = since->get<int64_t>();
    if (seconds > 0) s.since = seconds;
  }
  s.lockdown = isTrue(reply, wire::reply::lockdown);
  auto version = reply.find(wire::reply::version);
  if (version != reply.end() && !version->is_null()) {
    if (!version->is_string()) badField("version");
    s.version = version->get<std::string>();
  }
  return s;
}

struct SocketFailure {
  std::string text;
  int err = 0;
};

// Connects a Unix stream socket to one path; the failure text names the path and the reason.
std::unique_ptr<QLocalSocket> connectPath(const std::string& path, SocketFailure& failure) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    failure.text = "connect " + path + ": " + std::strerror(ENAMETOOLONG);
    return nullptr;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    failure.text = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    ::close(fd);
    failure.text = "connect " + path + ": " + std::strerror(err);
    failure.err = err;
    return nullptr;
  }
  auto socket = std::make_unique<QLocalSocket>();
  if (!socket->setSocketDescriptor(fd, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
    ::close(fd);
    failure.text = "connect " + path + ": " + socket->errorString().toStdString();
    return nullptr;
  }
  return socket;
}

// Closes both directions at once, dropping anything unsent.
struct AbortOnExit {
  QLocalSocket* socket;
  ~AbortOnExit() { socket->abort(); }
};

class CallFailure : public std::exception {
 public:
  explicit CallFailure(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

class ReplyTimeout : public std::exception {};

// Reads the first line (without its terminator). A reply that ends without a line feed still
// counts as a line when the daemon closed the connection after it.
QCoro::Task<std::string> readFirstLine(QLocalSocket& socket, std::chrono::milliseconds wait) {
  QByteArray buffer;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    buffer += socket.readAll();
    if (auto nl = buffer.indexOf('\n'); nl >= 0) {
      buffer.truncate(nl);
      break;
    }
    if (socket.state() != QLocalSocket::ConnectedState) {
      buffer += socket.readAll();
      if (buffer.isEmpty()) throw CallFailure("connection closed before a reply");
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) throw ReplyTimeout();
    detail::Wake wake(left);
    wake.on(&socket, &QLocalSocket::readyRead)
        .on(&socket, &QLocalSocket::disconnected)
        .on(&socket, &QLocalSocket::errorOccurred);
    co_await wake.wait();
  }
  if (buffer.endsWith('\r')) buffer.chop(1);
  std::string line = buffer.toStdString();
  if (!appcore::isValidUtf8(line)) throw CallFailure("reply is not UTF-8");
  co_return line;
}

}  // namespace

ProbeResult probeResultFromJson(const Json& object) {
  if (!object.is_object()) throw TunnelError("korvidd: bad reply field \"probe\"", false);
  ProbeResult r;
  r.ok = isTrue(object, wire::probe::ok);
  r.ttfbMs = intOr0(object, wire::probe::ttfbMs);
  r.ms = intOr0(object, wire::probe::ms);
  r.bytes = intOr0(object, wire::probe::bytes);
  r.error = textOrEmpty(object, wire::probe::error);
  return r;
}

const Json& tunSettings() {
  static const Json settings = [] {
    Json j = Json::object();
    j["name"] = "korvid0";
    j["MTU"] = 1500;
    return j;
  }();
  return settings;
}

std::vector<std::string> defaultSockets() {
  std::vector<std::string> list;
  // The account, not $USER: after `su` or under sudo the environment may still name someone else.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
      *found->pw_name && !std::strchr(found->pw_name, '/')) {
    list.push_back(std::string("/run/korvidvpn/") + found->pw_name + "/ctl.sock");
  }
  list.push_back("/run/korvidvpn/ctl.sock");
  return list;
}

LinuxTunnel::LinuxTunnel(std::vector<std::string> sockets, TunnelWaits waits)
    : sockets_(std::move(sockets)), waits_(waits) {}

QCoro::Task<Json> LinuxTunnel::call(Json request, std::optional<std::chrono::milliseconds> wait) {
  std::unique_ptr<QLocalSocket> socket;
  SocketFailure failure{"no socket"};
  // A daemon that is starting (systemd restarting it for an update) has no socket yet, or one
  // that does not listen yet: that is waited out for a moment before it counts as not running.
  const auto giveUp = std::chrono::steady_clock::now() + waits_.missingSocket;
  for (;;) {
    for (const auto& path : sockets_) {
      socket = connectPath(path, failure);
      if (socket) break;
    }
    if (socket || (failure.err != ENOENT && failure.err != ECONNREFUSED)) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    detail::Wake pause(std::min(left, std::chrono::milliseconds(100)));
    co_await pause.wait();
  }
  if (!socket) throw TunnelError(failure.text, true);
  AbortOnExit closer{socket.get()};

  std::string line;
  try {
    // Write failures surface as a missing reply.
    socket->write(QByteArray::fromStdString(request.dump() + "\n"));
    socket->flush();
    line = co_await readFirstLine(*socket, wait.value_or(waits_.normal));
  } catch (const ReplyTimeout&) {
    throw TunnelError("korvidd timeout", false);
  } catch (const CallFailure& e) {
    throw TunnelError(std::string("korvidd: ") + e.what(), false);
  }

  if (appcore::jsonTooDeep(line)) throw TunnelError("korvidd: reply nested too deeply", false);
  Json reply = Json::parse(line, nullptr, false);
  if (reply.is_discarded()) throw TunnelError("korvidd: reply is not JSON", false);
  if (!reply.is_object()) throw TunnelError("korvidd: reply is not an object", false);
  auto ok = reply.find(wire::reply::ok);
  if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) {
    auto error = reply.find(wire::reply::error);
    if (error == reply.end() || error->is_null()) throw TunnelError("korvidd error", false);
    throw TunnelError(error->is_string() ? error->get<std::string>() : error->dump(), false);
  }
  co_return reply;
}

std::optional<QDateTime> startedAt(const TunnelState& state) {
  if (state.since <= 0) return std::nullopt;
  return QDateTime::fromMSecsSinceEpoch(state.since * 1000).toLocalTime();
}

QCoro::Task<TunnelState> LinuxTunnel::status() {
  Json req = Json::object();
  req[wire::request::cmd] = wire::command::status;
  co_return _state(co_await call(std::move(req)));
}

QCoro::Task<TunnelState> LinuxTunnel::start(std::string config, std::vector<std::string> bypass,
                                            std::vector<std::string> /*apps*/) {
  Json req = Json::object();
  req[wire::request::cmd] = wire::command::start;
  req[wire::request::config] = std::move(config);
  req[wire::request::bypass] = std::move(bypass);
  co_return _state(co_await call(std::move(req), waits_.start));
}

QCoro::Task<> LinuxTunnel::stop() {
  Json req = Json::object();
  req[wire::request::cmd] = wire::command::stop;
  co_await call(std::move(req));
}

QCoro::Task<Traffic> LinuxTunnel::stats() {
  Json req = Json::object();
  req[wire::request::cmd] = wire::command::stats;
  Json reply = co_await call(std::move(req));
  co_return Traffic{intOr0(reply, wire::reply::up), intOr0(reply, wire::reply::down),
                    isTrue(reply, wire::reply::running), intOr0(reply, wire::reply::dialErrors)};
}

QCoro::Task<ProbeResult> LinuxTunnel::probe(std::string profile, std::string pingUrl, std::string url, int64_t bytes,
                                            std::chrono::milliseconds timeout) {
  Json req = Json::object();
  req[wire::request::cmd] = wire::command::probe;
  req[wire::request::profile] = std::move(profile);
  req[wire::request::pingUrl] = std::move(pingUrl);
  req[wire::request::url] = std::move(url);
  req[wire::request::bytes] = bytes;
  req[wire::request::timeoutMs] = static_cast<int64_t>(timeout.count());
  Json reply = co_await call(std::move(req), timeout + waits_.probeExtra);
  auto it = reply.find(wire::reply::probe);
  if (it == reply.end()) badField("probe");
  co_return probeResultFromJson(*it);
}

QCoro::Task<ProbeResult> LinuxTunnel::pingTcp(std::string host, int port, std::chrono::milliseconds timeout) {
  Json req = Json::object();
  req[wire::request::cmd] = wire::command::pingTcp;
  req[wire::request::host] = std::move(host);
  req[wire::request::port] = port;
  req[wire::request::timeoutMs] = static_cast<int64_t>(timeout.count());
  Json reply = co_await call(std::move(req), timeout + waits_.pingExtra);
  auto it = reply.find(wire::reply::probe);
  if (it == reply.end()) badField("probe");
  co_return probeResultFromJson(*it);
}

QCoro::Task<> LinuxTunnel::lockdown(bool on, bool allowLan) {
  Json req = Json::object();
  req[wire::request::cmd] = wire::command::lockdown;
  req[wire::request::on] = on;
  req[wire::request::allowLan] = allowLan;
  co_await call(std::move(req));
}

}  // namespace korvid::appservices
