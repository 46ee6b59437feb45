#include "h2_fault_peer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string_view>

#include "h2_test_server.h"

namespace h2_fault_peer {

namespace {

enum class Fault {
  echo,
  trailersOnly,
  rstAfterFirst,
  goawayAfterFirst,
  splitHeader,
  compressed,
  oversized,
  tinyWindow,
  grpcErrorAfterFirst,
  unknown,
};

Fault faultFor(std::string_view path) {
  // "/<service>/<method>": the service is everything between the first and
  // the last slash.
  const std::size_t last = path.rfind('/');
  if (path.empty() || path[0] != '/' || last == 0 || last == std::string_view::npos) return Fault::unknown;
  const std::string_view service = path.substr(1, last - 1);
  static const std::map<std::string_view, Fault> byName = {
      {"echo", Fault::echo},
      {"trailers-only", Fault::trailersOnly},
      {"rst-after-first", Fault::rstAfterFirst},
      {"goaway-after-first", Fault::goawayAfterFirst},
      {"split-header", Fault::splitHeader},
      {"compressed", Fault::compressed},
      {"oversized", Fault::oversized},
      {"tiny-window", Fault::tinyWindow},
      {"grpc-error-after-first", Fault::grpcErrorAfterFirst},
  };
  const auto it = byName.find(service);
  return it == byName.end() ? Fault::unknown : it->second;
}

bool stopsAfterFirst(Fault f) {
  return f == Fault::rstAfterFirst || f == Fault::goawayAfterFirst || f == Fault::grpcErrorAfterFirst ||
         f == Fault::oversized;
}

constexpr std::size_t kHeader = 5;
constexpr std::uint32_t kTinyWindow = 16;
constexpr std::int32_t kOpenWindow = 1 << 20;

nghttp2_nv header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

struct Counters {
  std::atomic<int> connections{0};
  std::atomic<int> streams{0};
  std::atomic<int> pings{0};
};

class FaultSession : public h2test::H2Session {
 public:
  FaultSession(std::shared_ptr<h2test::Link> link, Counters& counters)
      : H2Session(std::move(link)), counters_(counters) {}

 private:
  struct Stream {
    Fault fault = Fault::unknown;
    std::string path;
    std::string in;   // bytes of a message not yet complete
    std::string out;  // echo not yet handed to nghttp2, from `sent` on
    std::size_t sent = 0;
    std::size_t faultAt = std::string::npos;  // out offset after which the fault fires
    bool sawFirst = false;
    bool remoteEnded = false;
    bool done = false;  // trailers submitted or the stream reset
    std::size_t pending() const { return out.size() - sent; }
  };

  bool manualWindow() const override { return true; }

  void onRequestHeader(std::int32_t id, std::string_view name, std::string_view value) override {
    if (name == ":path") streams_[id].path = value;
  }

  void onRequest(std::int32_t id, bool endStream) override {
    ++counters_.streams;
    Stream& st = streams_[id];
    st.fault = faultFor(st.path);
    if (st.fault == Fault::trailersOnly || st.fault == Fault::unknown) {
      const bool unknown = st.fault == Fault::unknown;
      const nghttp2_nv nva[] = {header(":status", "200"), header("content-type", "application/grpc"),
                                header("grpc-status", unknown ? "12" : "14"),
                                header("grpc-message", unknown ? "unknown service for test" : "unavailable for test")};
      nghttp2_submit_response(session(), id, nva, std::size(nva), nullptr);
      st.done = true;
      return;
    }
    if (st.fault != Fault::tinyWindow)
      nghttp2_session_set_local_window_size(session(), NGHTTP2_FLAG_NONE, id, kOpenWindow);
    const nghttp2_nv nva[] = {header(":status", "200"), header("content-type", "application/grpc")};
    const nghttp2_data_provider body = bodyProvider();
    nghttp2_submit_response(session(), id, nva, std::size(nva), &body);
    if (endStream) onRequestEnd(id);
  }

  void onData(std::int32_t id, std::string_view data) override {
    const auto it = streams_.find(id);
    if (it == streams_.end()) {
      nghttp2_session_consume_connection(session(), data.size());
      return;
    }
    Stream& st = it->second;
    if (st.fault == Fault::tinyWindow) {
      // Echoed byte for byte (a Hunk echoed is the same bytes), and the
      // window moves only when readBody hands them on.
      st.out.append(data);
      resume(id);
      return;
    }
    nghttp2_session_consume(session(), id, data.size());
    if (st.done || (st.sawFirst && stopsAfterFirst(st.fault))) return;
    st.in.append(data);
    while (st.in.size() >= kHeader && !(st.sawFirst && stopsAfterFirst(st.fault))) {
      const auto* h = reinterpret_cast<const std::uint8_t*>(st.in.data());
      const std::size_t length =
          (std::size_t{h[1]} << 24) | (std::size_t{h[2]} << 16) | (std::size_t{h[3]} << 8) | h[4];
      if (st.in.size() < kHeader + length) break;
      std::string message = st.in.substr(0, kHeader + length);
      st.in.erase(0, kHeader + length);
      answer(st, std::move(message));
    }
    resume(id);
  }

  void answer(Stream& st, std::string message) {
    const bool first = !st.sawFirst;
    st.sawFirst = true;
    if (st.fault == Fault::oversized) {
      const std::uint32_t announced = (4u << 20) + 1;
      const char head[kHeader] = {0, static_cast<char>(announced >> 24), static_cast<char>(announced >> 16),
                                  static_cast<char>(announced >> 8), static_cast<char>(announced)};
      st.out.append(head, kHeader);
      st.out.append(1024, '\0');
      return;
    }
    if (st.fault == Fault::compressed) message[0] = 1;
    st.out += message;
    if (first && stopsAfterFirst(st.fault)) st.faultAt = st.out.size();
  }

  void onRequestEnd(std::int32_t id) override {
    const auto it = streams_.find(id);
    if (it == streams_.end()) return;
    it->second.remoteEnded = true;
    resume(id);
  }

  void onStreamClose(std::int32_t id, std::uint32_t) override { streams_.erase(id); }

  void onPing() override { ++counters_.pings; }

  ssize_t readBody(std::int32_t id, std::uint8_t* into, std::size_t length, std::uint32_t* flags) override {
    const auto it = streams_.find(id);
    if (it == streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    Stream& st = it->second;
    if (st.done) return NGHTTP2_ERR_DEFERRED;
    std::size_t n = std::min(length, st.pending());
    if (st.faultAt != std::string::npos) n = std::min(n, st.faultAt - st.sent);
    if (st.fault == Fault::splitHeader) n = std::min<std::size_t>(n, 1);
    if (n > 0) {
      std::memcpy(into, st.out.data() + st.sent, n);
      st.sent += n;
      if (st.fault == Fault::tinyWindow) nghttp2_session_consume(session(), id, n);
      if (st.sent > 64 * 1024 && st.sent * 2 > st.out.size()) {
        st.out.erase(0, st.sent);
        if (st.faultAt != std::string::npos) st.faultAt -= st.sent;
        st.sent = 0;
      }
      return static_cast<ssize_t>(n);
    }
    if (st.faultAt != std::string::npos && st.sent == st.faultAt) {
      if (st.fault != Fault::grpcErrorAfterFirst) return NGHTTP2_ERR_DEFERRED;  // onFrameSent acts
      return finish(id, st, flags, "13", "boom");
    }
    if (st.remoteEnded && st.pending() == 0 && !(st.sawFirst && stopsAfterFirst(st.fault))) {
      return finish(id, st, flags, "0", {});
    }
    return NGHTTP2_ERR_DEFERRED;
  }

  ssize_t finish(std::int32_t id, Stream& st, std::uint32_t* flags, std::string_view status, std::string_view message) {
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    std::vector<nghttp2_nv> trailers = {header("grpc-status", status)};
    if (!message.empty()) trailers.push_back(header("grpc-message", message));
    nghttp2_submit_trailer(session(), id, trailers.data(), trailers.size());
    st.done = true;
    return 0;
  }

  void onFrameSent(const nghttp2_frame& frame) override {
    if (frame.hd.type == NGHTTP2_GOAWAY && goawayQueued_) {
      closeAfterFlush();
      return;
    }
    if (frame.hd.type != NGHTTP2_DATA) return;
    const auto it = streams_.find(frame.hd.stream_id);
    if (it == streams_.end()) return;
    Stream& st = it->second;
    if (st.done || st.faultAt == std::string::npos || st.sent != st.faultAt) return;
    // The first echo is on the wire (in the write buffer, ahead of what
    // follows), so the fault lands after it.
    if (st.fault == Fault::rstAfterFirst) {
      st.done = true;
      nghttp2_submit_rst_stream(session(), NGHTTP2_FLAG_NONE, frame.hd.stream_id, NGHTTP2_INTERNAL_ERROR);
    } else if (st.fault == Fault::goawayAfterFirst) {
      st.done = true;
      goawayQueued_ = true;
      nghttp2_submit_goaway(session(), NGHTTP2_FLAG_NONE, frame.hd.stream_id, NGHTTP2_NO_ERROR, nullptr, 0);
    }
  }

  Counters& counters_;
  std::map<std::int32_t, Stream> streams_;
  bool goawayQueued_ = false;
};

}  // namespace

struct Server::Impl : h2test::Listener {
  Counters counters;

  void onAccept(std::shared_ptr<h2test::Link> link) override {
    ++counters.connections;
    if (link->tls() && link->alpn() != "h2") {
      link->close();
      return;
    }
    auto session = std::make_shared<FaultSession>(std::move(link), counters);
    session->start(
        {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}, {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kTinyWindow}});
  }

  ~Impl() override { stopListening(); }
};

Server::Server() : impl_(std::make_unique<Impl>()) {}

Server::~Server() {
  stop();
}

std::uint16_t Server::start(const std::string& ip, std::uint16_t port, const std::string& certPem,
                            const std::string& keyPem) {
  std::unique_ptr<boost::asio::ssl::context> tls;
  if (!certPem.empty() || !keyPem.empty()) {
    tls = h2test::makeTlsContext(certPem, keyPem, {"h2"});
    if (!tls) return 0;
  }
  return impl_->startListening(ip, port, std::move(tls));
}

void Server::stop() {
  impl_->stopListening();
}

int Server::connectionsAccepted() const {
  return impl_->counters.connections;
}
int Server::streamsOpened() const {
  return impl_->counters.streams;
}
int Server::pingsReceived() const {
  return impl_->counters.pings;
}

}  // namespace h2_fault_peer
