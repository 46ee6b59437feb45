#include "korvid/daemon/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "korvid/common/control_protocol.h"
#include "korvid/daemon/quote_text.h"

namespace korvid::daemon {

Response Server::handle(const Request& req) {
  Response r;
  if (req.cmd == control::command::start) {
    if (auto ok = tunnel_.start(req.config, req.bypass); !ok) {
      r.error = ok.error().message;
      return r;
    }
    r.ok = true;
    r.running = true;
    r.since = tunnel_.state().since;
  } else if (req.cmd == control::command::stop) {
    tunnel_.stop();
    r.ok = true;
  } else if (req.cmd == control::command::status) {
    auto s = tunnel_.state();
    r.ok = true;
    r.running = s.running;
    r.since = s.since;
    r.version = EngineHost::version();
    r.lockdown = tunnel_.lockdown().on;
  } else if (req.cmd == control::command::lockdown) {
    if (auto ok = tunnel_.setLockdown({.on = req.on, .allowLan = req.allowLan}); !ok) {
      r.error = ok.error().message;
      return r;
    }
    r.ok = true;
    r.withoutRunning = true;
  } else if (req.cmd == control::command::stats) {
    // Counters first, under the engine lock alone; then the state lock.
    auto t = engine_.stats();
    r.ok = true;
    r.running = tunnel_.state().running;
    r.up = t.up;
    r.down = t.down;
    r.dialErrors = t.dialErrors;
  } else if (req.cmd == control::command::probe) {
    r.ok = true;
    r.probe = EngineHost::probe(req.profile, req.pingUrl, req.url, req.bytes, req.timeoutMs);
  } else if (req.cmd == control::command::pingTcp) {
    r.ok = true;
    r.probe = EngineHost::pingTcp(req.host, req.port, req.timeoutMs);
  } else {
    r.error = "unknown cmd";
  }
  return r;
}

std::string Server::answer(std::string_view line) {
  auto req = decodeRequest(line);
  if (!req) {
    Response bad;
    bad.error = "bad request";
    return encodeResponse(bad);
  }
  return encodeResponse(handle(*req));
}

namespace {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void Server::serveConnection(int fd) {
  // A client that connects and then says nothing must not hold a connection
  // thread for ever.
  timeval deadline{static_cast<time_t>(kReadDeadline.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
  std::string buf;
  buf.reserve(64 * 1024);
  std::size_t scanned = 0;  // bytes of `buf` known to hold no line feed
  auto reply = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string out = answer(line);
    out += '\n';
    return writeAll(fd, out);
  };
  char chunk[64 * 1024];
  for (;;) {
    std::size_t start = 0;
    for (;;) {
      auto nl = buf.find('\n', std::max(scanned, start));
      if (nl == std::string::npos) break;
      if (!reply(std::string_view(buf).substr(start, nl - start))) return;
      start = nl + 1;
      scanned = start;
    }
    buf.erase(0, start);
    scanned = buf.size();
    if (buf.size() >= kMaxLine) return;  // the line cannot fit: close without a reply
    ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, kMaxLine - buf.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0 && !buf.empty()) (void)reply(buf);  // a last line without a line feed
      return;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace korvid::daemon
