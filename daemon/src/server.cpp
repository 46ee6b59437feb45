#include "korvid/daemon/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "korvid/common/control_protocol.h"
#include "korvid/daemon/go_quote.h"

namespace korvid::daemon {

Response Server::handle(const Request& req) {
  Response r;
  if (req.Cmd == control::command::start) {
    if (auto ok = tunnel_.start(req.Config, req.Bypass); !ok) {
      r.Error = ok.error();
      return r;
    }
    r.OK = true;
    r.Running = true;
    r.Since = tunnel_.state().since;
  } else if (req.Cmd == control::command::stop) {
    tunnel_.stop();
    r.OK = true;
  } else if (req.Cmd == control::command::status) {
    auto s = tunnel_.state();
    r.OK = true;
    r.Running = s.running;
    r.Since = s.since;
    r.Version = EngineHost::Version();
  } else if (req.Cmd == control::command::stats) {
    // Counters first, under the engine lock alone; then the state lock.
    auto t = engine_.Stats();
    r.OK = true;
    r.Running = tunnel_.state().running;
    r.Up = t.Up;
    r.Down = t.Down;
  } else if (req.Cmd == control::command::probe) {
    r.OK = true;
    r.Probe = EngineHost::Probe(req.Profile, req.PingURL, req.URL, req.Bytes, req.TimeoutMs);
  } else if (req.Cmd == control::command::pingTcp) {
    r.OK = true;
    r.Probe = EngineHost::PingTCP(req.Host, req.Port, req.TimeoutMs);
  } else {
    r.Error = "unknown cmd";
  }
  return r;
}

std::string Server::answer(std::string_view line) {
  auto req = decodeRequest(line);
  if (!req) {
    Response bad;
    bad.Error = "bad request";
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
