#pragma once

// The server end of VLESS with the Vision flow, for tests: blocking, on the
// caller's thread (plus one thread for the downlink of a TCP request). It
// talks through a VisionServerLink, so any outer TLS server of a test can
// carry it: OpenSSL's, or a Reality server's own record layer.
//
// TCP requests (command 1) are forwarded to the requested loopback address;
// a mux request (command 3) is an XUDP echo that answers each datagram with
// the same payload, from the address it was sent to.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../loopback_peer.h"
#include "proto/vision.h"
#include "proto/xudp.h"

namespace vision_peer {

/// The outer TLS of one accepted connection, as the Vision server sees it.
/// read and readRaw are called from one thread, write, writeRaw and
/// closeWrite from another, at the same time.
struct VisionServerLink {
  /// Appends the outer plaintext opened so far, all of it: nothing opened
  /// may stay behind in the link when the uplink switches. Opens no record
  /// past the one it needs. False at the end of the stream.
  virtual bool read(std::string& out) = 0;
  /// Sends `data` as outer records; returns once they are on the socket.
  virtual bool write(std::string_view data) = 0;
  /// After the uplink switched: appends raw socket bytes, first those the
  /// link received but did not open. False at the end of the stream.
  virtual bool readRaw(std::string& out) = 0;
  /// Writes straight onto the socket, after every record written before.
  virtual bool writeRaw(std::string_view data) = 0;
  /// Ends the downlink: close_notify and FIN while it is inside the outer
  /// TLS, the FIN alone once it left (`raw`).
  virtual void closeWrite(bool raw) = 0;
  virtual ~VisionServerLink() = default;
};

/// What the server saw; complete once serveVlessVision returned.
struct VisionPeerReport {
  std::string error;  // empty when the session went as the protocol says
  std::uint8_t command = 0;
  korvid::engine::proto::VisionEnd uplinkEnd = korvid::engine::proto::VisionEnd::none;
  korvid::engine::proto::VisionEnd downlinkEnd = korvid::engine::proto::VisionEnd::none;
  // XUDP
  std::string globalId;
  std::vector<std::string> destinations;  // "host:port" of each datagram, in order
};

namespace detail {

inline unsigned byteAt(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}
inline std::size_t u16At(std::string_view s, std::size_t i) {
  return byteAt(s, i) << 8 | byteAt(s, i + 1);
}

/// port, type (1 IPv4, 2 name, 3 IPv6), address at the front of `d`; 0 when
/// incomplete or unknown, else the bytes taken.
inline std::size_t portAddress(std::string_view d, std::string& host, std::uint16_t& port) {
  if (d.size() < 4) return 0;
  port = static_cast<std::uint16_t>(u16At(d, 0));
  char text[INET6_ADDRSTRLEN] = {};
  switch (byteAt(d, 2)) {
    case 1:
      if (d.size() < 7) return 0;
      ::inet_ntop(AF_INET, d.data() + 3, text, sizeof text);
      host = text;
      return 7;
    case 2: {
      std::size_t n = byteAt(d, 3);
      if (d.size() < 4 + n) return 0;
      host = std::string(d.substr(4, n));
      return 4 + n;
    }
    case 3:
      if (d.size() < 19) return 0;
      ::inet_ntop(AF_INET6, d.data() + 3, text, sizeof text);
      host = text;
      return 19;
    default:
      return 0;
  }
}

using loopback::connectLoopback;
using loopback::sendAll;

// Both directions share the filter: one side's reader and the other's
// writer run on different threads.
struct Session {
  explicit Session(std::string_view uuid16) : writer(uuid16, filter), reader(uuid16, filter) {}
  std::mutex mutex;
  korvid::engine::proto::VisionFilter filter;
  korvid::engine::proto::VisionWriter writer;
  korvid::engine::proto::VisionReader reader;
};

}  // namespace detail

/// Reads the VLESS request with the Vision addon from the front of `in`:
/// ok with `used`, the command and (TCP) the destination; needMore; bad for
/// another id, another flow or a malformed request.
inline korvid::engine::proto::Parse parseVisionRequest(std::string_view in, std::string_view uuid16,
                                                       std::uint8_t& command, std::string& host, std::uint16_t& port,
                                                       std::size_t& used) {
  using korvid::engine::proto::Parse;
  static constexpr std::string_view kAddon = "\x0a\x10xtls-rprx-vision";
  if (in.size() < 18) return Parse::needMore;
  if (in[0] != 0 || in.substr(1, 16) != uuid16) return Parse::bad;
  std::size_t addonLen = detail::byteAt(in, 17);
  if (in.size() < 19 + addonLen) return Parse::needMore;
  if (in.substr(18, addonLen) != kAddon) return Parse::bad;
  command = static_cast<std::uint8_t>(in[18 + addonLen]);
  used = 19 + addonLen;
  if (command == 3) return Parse::ok;
  if (command != 1) return Parse::bad;
  std::size_t n = detail::portAddress(in.substr(used), host, port);
  if (n == 0) return in.size() - used < 260 ? Parse::needMore : Parse::bad;
  used += n;
  return Parse::ok;
}

namespace detail {

inline void serveTcp(VisionServerLink& link, Session& s, std::string first, int target, VisionPeerReport& report) {
  using namespace korvid::engine::proto;
  if (target < 0) {
    report.error = "cannot reach the target";
    link.closeWrite(false);
    return;
  }
  std::thread down([&] {
    std::string buf(16384, '\0');
    bool raw = false;
    for (;;) {
      ssize_t n = ::recv(target, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      std::string_view data(buf.data(), static_cast<std::size_t>(n));
      if (raw) {
        if (!link.writeRaw(data)) break;
        continue;
      }
      std::string out;
      VisionEnd end;
      {
        std::lock_guard lock(s.mutex);
        out = s.writer.pad(data);
        end = s.writer.end();
      }
      if (!link.write(out)) break;
      // Raw bytes only once the block ending the padding is through.
      raw = end == VisionEnd::direct;
    }
    {
      std::lock_guard lock(s.mutex);
      report.downlinkEnd = s.writer.end();
    }
    link.closeWrite(raw);
  });

  bool raw = false;
  bool ok = true;
  auto forward = [&](std::string_view data) {
    if (raw) return sendAll(target, data);
    std::string out;
    std::size_t used = 0;
    Parse r;
    {
      std::lock_guard lock(s.mutex);
      r = s.reader.feed(data, out, used);
    }
    if (r == Parse::bad) {
      report.error = "a bad uplink block";
      return false;
    }
    if (!sendAll(target, out)) return false;
    if (s.reader.end() != VisionEnd::direct) return true;
    raw = true;
    return sendAll(target, data.substr(used));
  };
  ok = forward(first);
  while (ok) {
    std::string chunk;
    if (!(raw ? link.readRaw(chunk) : link.read(chunk))) break;
    ok = forward(chunk);
  }
  if (ok && !raw) {
    std::string out;
    std::lock_guard lock(s.mutex);
    if (s.reader.finish(out) == Parse::bad) report.error = "the uplink ended inside a block";
    sendAll(target, out);
  }
  report.uplinkEnd = s.reader.end();
  ::shutdown(target, SHUT_WR);
  down.join();
  ::close(target);
}

inline void serveXudp(VisionServerLink& link, Session& s, std::string first, VisionPeerReport& report) {
  using namespace korvid::engine::proto;
  std::string frames;
  std::string destHost;
  std::uint16_t destPort = 0;
  auto answer = [&](std::string_view payload) {
    auto frame = xudpKeep(payload, destHost, destPort);
    std::string out = s.writer.pad(*frame);
    return link.write(out);
  };
  // Takes the frames complete in `frames`; false once the session is over.
  auto serveFrames = [&]() {
    for (;;) {
      if (frames.size() < 2) return true;
      std::size_t metaLen = u16At(frames, 0);
      if (metaLen < 4 || frames.size() < 2 + metaLen) return metaLen >= 4;
      std::string_view meta = std::string_view(frames).substr(2, metaLen);
      std::size_t at = 2 + metaLen;
      std::string_view payload;
      if (byteAt(meta, 3) & 1) {
        if (frames.size() < at + 2 || frames.size() < at + 2 + u16At(frames, at)) return true;
        payload = std::string_view(frames).substr(at + 2, u16At(frames, at));
        at += 2 + payload.size();
      }
      std::uint8_t status = static_cast<std::uint8_t>(meta[2]);
      if (status == 3) return false;
      if ((status == 1 || status == 2) && meta.size() > 4 && byteAt(meta, 4) == 2) {
        std::size_t n = portAddress(meta.substr(5), destHost, destPort);
        if (n == 0) {
          report.error = "a bad frame address";
          return false;
        }
        if (status == 1) report.globalId = std::string(meta.substr(5 + n, 8));
      }
      if (status == 1 || status == 2) {
        report.destinations.push_back(destHost + ":" + std::to_string(destPort));
        if (!payload.empty() && !answer(payload)) return false;
      }
      frames.erase(0, at);
    }
  };
  std::string chunk = std::move(first);
  for (;;) {
    std::size_t used = 0;
    if (s.reader.feed(chunk, frames, used) == Parse::bad) {
      report.error = "a bad uplink block";
      break;
    }
    if (!serveFrames()) break;
    chunk.clear();
    if (!link.read(chunk)) break;
  }
  report.uplinkEnd = s.reader.end();
  report.downlinkEnd = s.writer.end();
  link.closeWrite(false);
}

}  // namespace detail

/// Opens the TCP target of a request; -1 when it is not to be reached.
using Dial = std::function<int(const std::string& host, std::uint16_t port)>;

/// Serves one connection: the request (our id and the Vision addon), the
/// answer 00 00, then the padded session both ways with the switches to raw
/// bytes. Without `dial` only loopback targets are reached.
inline void serveVlessVision(VisionServerLink& link, std::string_view uuid16, VisionPeerReport& report,
                             Dial dial = {}) {
  using korvid::engine::proto::Parse;
  std::string in;
  std::string host;
  std::uint16_t port = 0;
  std::size_t used = 0;
  for (;;) {
    auto r = parseVisionRequest(in, uuid16, report.command, host, port, used);
    if (r == Parse::ok) break;
    if (r == Parse::bad || !link.read(in)) {
      report.error = "no valid request";
      link.closeWrite(false);
      return;
    }
  }
  if (!dial) {
    dial = [](const std::string& h, std::uint16_t p) { return h == "127.0.0.1" ? detail::connectLoopback(p) : -1; };
  }
  int target = -1;
  if (report.command == 1) {
    target = dial(host, port);
    if (target < 0) {
      report.error = "cannot reach the target " + host;
      link.closeWrite(false);
      return;
    }
  }
  if (!link.write(std::string(2, '\0'))) return;
  detail::Session session(uuid16);
  std::string rest = in.substr(used);
  if (report.command == 1) {
    detail::serveTcp(link, session, std::move(rest), target, report);
  } else {
    detail::serveXudp(link, session, std::move(rest), report);
  }
}

}  // namespace vision_peer
