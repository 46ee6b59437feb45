// The XHTTP test server against curl, an independent client, over HTTP/1.1,
// h2c with prior knowledge and TLS with ALPN: packet-up put back in order
// with its GET arriving after the first POST, stream-up with its keep-alive
// padding, stream-one, every refusal status, tiny download chunks, the
// session reaper, and the program as the end-to-end tests start it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "loopback_peer.h"
#include "servers/xhttp_peer.h"

namespace {

using loopback::have;
using loopback::readAll;
using loopback::runShell;

/// Polls `done` until it holds, for at most 10 s: waiting for an event the
/// server only shows through its counters.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

const std::string kId = "0b3c5c7e-9a2f-4d8e-b1c4-6f7a8e9d0c1b";
const std::string kPad(300, 'X');

enum class Wire { h1, h2c, h1Tls, h2Tls };

struct Transport {
  const char* name;
  Wire wire;
};
constexpr Transport kTransports[] = {
    {"h1", Wire::h1}, {"h2c", Wire::h2c}, {"h1 over TLS", Wire::h1Tls}, {"h2 over TLS", Wire::h2Tls}};

bool tls(Wire w) {
  return w == Wire::h1Tls || w == Wire::h2Tls;
}
bool h2(Wire w) {
  return w == Wire::h2c || w == Wire::h2Tls;
}

/// A server of the test's own, TLS made from `certs` when the wire needs it.
struct Fixture {
  Fixture(Wire wire, xhttp_peer::Options options = {}) : wire(wire) {
    if (tls(wire)) {
      EXPECT_TRUE(certs.makeSelfSigned("DNS:localhost,IP:127.0.0.1"));
      options.certPem = readAll(certs.dir + "/cert.pem");
      options.keyPem = readAll(certs.dir + "/key.pem");
    }
    if (options.path == "/") options.path = "/xh";
    server = std::make_unique<xhttp_peer::Server>(options);
    port = server->start();
    EXPECT_NE(port, 0);
  }

  std::string base() const {
    return std::string(tls(wire) ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/xh/";
  }
  std::string curl() const {
    std::string c = "curl -sS ";
    switch (wire) {
      case Wire::h1:
        c += "--http1.1 ";
        break;
      case Wire::h2c:
        c += "--http2-prior-knowledge ";
        break;
      case Wire::h1Tls:
        c += "--http1.1 -k ";
        break;
      case Wire::h2Tls:
        c += "--http2 -k ";
        break;
    }
    return c;
  }
  std::string referer(const std::string& pad = kPad) const {
    return " -H 'Referer: " + base() + "?x_padding=" + pad + "' ";
  }
  std::string file(const std::string& name) const { return certs.dir + "/" + name; }

  Wire wire;
  loopback::Certs certs;
  std::unique_ptr<xhttp_peer::Server> server;
  std::uint16_t port = 0;
};

/// A TCP backend that reads `expect` bytes, sends them back and closes: the
/// download ends where the test can see it.
class OneShotBackend {
 public:
  explicit OneShotBackend(std::size_t expect) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener_, 4);
    socklen_t len = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    thread_ = std::thread([this, expect] {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string got;
      std::array<char, 4096> buf;
      while (got.size() < expect) {
        const long n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got.append(buf.data(), static_cast<std::size_t>(n));
      }
      loopback::sendAll(fd, got);
      ::close(fd);
    });
  }
  ~OneShotBackend() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port = 0;

 private:
  int listener_ = -1;
  std::thread thread_;
};

TEST(XhttpPeer, PacketUpPutsPostsInOrderWhenTheGetComesLate) {
  if (!have("curl")) GTEST_SKIP() << "curl is not installed";
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    OneShotBackend backend(11);
    xhttp_peer::Options options;
    options.backend = "127.0.0.1:" + std::to_string(backend.port);
    Fixture f(t.wire, options);
    const std::string url = f.base() + kId;
    // seq 1 first, before the session's GET exists.
    EXPECT_EQ(runShell(f.curl() + f.referer() + "-o /dev/null -w '%{http_code}' --data-binary world " + url + "/1"),
              "200");
    std::string get;
    std::thread download([&] {
      get = runShell(f.curl() + f.referer() + "-N -D " + f.file("head.txt") + " -o " + f.file("body.txt") + " " + url +
                     " -w 'code=%{http_code}'");
    });
    EXPECT_TRUE(eventually([&] { return f.server->lastRequest().method == "GET"; }));
    EXPECT_EQ(runShell(f.curl() + f.referer() + "-o /dev/null -w '%{http_code}' --data-binary 'hello ' " + url + "/0"),
              "200");
    download.join();
    EXPECT_EQ(get, "code=200");
    EXPECT_EQ(readAll(f.file("body.txt")), "hello world");

    const std::string head = readAll(f.file("head.txt"));
    for (const char* line : {"content-type: text/event-stream", "cache-control: no-store", "x-accel-buffering: no",
                             "access-control-allow-origin: *"}) {
      EXPECT_NE(head.find(line), std::string::npos) << line << "\n" << head;
    }
    const std::size_t pad = head.find("x-padding: ");
    ASSERT_NE(pad, std::string::npos) << head;
    const std::size_t padLen = head.find_first_not_of('X', pad + 11) - (pad + 11);
    EXPECT_TRUE(padLen >= 100 && padLen <= 1000) << padLen;
    if (!h2(t.wire)) {
      EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
    }

    const xhttp_peer::Stats stats = f.server->stats();
    EXPECT_EQ(stats.sessions, 1);
    EXPECT_EQ(stats.postsPerSession.at(kId), 2);
    EXPECT_EQ(stats.maxOutOfOrder, 1u);
    EXPECT_EQ(stats.bytesUp, 11u);
    EXPECT_EQ(stats.bytesDown, 11u);
    EXPECT_EQ(h2(t.wire) ? stats.h2Connections : stats.h1Connections, 3);
    const xhttp_peer::Request last = f.server->lastRequest();
    EXPECT_EQ(last.h2, h2(t.wire));
    EXPECT_EQ(last.header("referer"), f.base() + "?x_padding=" + kPad);
    EXPECT_EQ(last.header("user-agent").rfind("curl/", 0), 0u) << last.header("user-agent");
    EXPECT_EQ(last.header("host"), "127.0.0.1:" + std::to_string(f.port));
  }
}

TEST(XhttpPeer, StreamOneEchoesOverEveryWireAndInTinyChunks) {
  if (!have("curl")) GTEST_SKIP() << "curl is not installed";
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    Fixture f(t.wire);
    std::string upload;
    for (int i = 0; i < 20000; ++i) upload += static_cast<char>('a' + i % 26);
    std::ofstream(f.file("up.bin"), std::ios::binary) << upload;
    const std::string out = runShell(f.curl() + f.referer() + "-H 'Content-Type: application/grpc' --data-binary @" +
                                     f.file("up.bin") + " -o " + f.file("down.bin") + " -w '%{http_code}' " + f.base());
    EXPECT_EQ(out, "200");
    EXPECT_EQ(readAll(f.file("down.bin")), upload);
    EXPECT_EQ(f.server->lastRequest().header("content-type"), "application/grpc");
  }
  // One byte per chunk: curl --raw shows the h1 chunking itself.
  xhttp_peer::Options options;
  options.downloadChunk = 1;
  Fixture f(Wire::h1, options);
  const std::string raw = runShell(f.curl() + "--raw " + f.referer() + "--data-binary abc " + f.base());
  EXPECT_EQ(raw, "1\r\na\r\n1\r\nb\r\n1\r\nc\r\n0\r\n\r\n");
  Fixture f2(Wire::h2c, options);
  EXPECT_EQ(runShell(f2.curl() + f2.referer() + "--data-binary abcdef " + f2.base()), "abcdef");
}

TEST(XhttpPeer, StreamUpKeepsItsPostAliveWithPaddingAndRefusesASecond) {
  if (!have("curl")) GTEST_SKIP() << "curl is not installed";
  for (const Transport& t : {kTransports[0], kTransports[1]}) {
    SCOPED_TRACE(t.name);
    xhttp_peer::Options options;
    options.keepAliveMin = std::chrono::milliseconds(10);
    options.keepAliveMax = std::chrono::milliseconds(30);
    Fixture f(t.wire, options);
    const std::string url = f.base() + kId;
    std::string get;
    std::thread download([&] { get = runShell(f.curl() + f.referer() + "-N -o " + f.file("down.bin") + " " + url); });
    EXPECT_TRUE(eventually([&] { return f.server->lastRequest().method == "GET"; }));

    // The upload streams from a FIFO the test holds open until the server
    // has sent its keep-alive padding down the POST's answer (curl shows
    // that answer only once its upload is over).
    const std::string fifo = f.file("up.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string post;
    std::thread upload([&] {
      post = runShell(f.curl() + f.referer() + "-H 'Expect:' -X POST -T " + fifo + " -N -o " + f.file("post.bin") +
                      " -w '%{http_code}' " + url);
    });
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "up", 2), 2);
    EXPECT_TRUE(eventually([&] { return f.server->stats().keepAlivesSent >= 2; }));
    EXPECT_TRUE(eventually([&] { return f.server->stats().bytesUp == 2; }));
    // A second upload for the same session.
    EXPECT_EQ(runShell(f.curl() + f.referer() + "-o /dev/null -w '%{http_code}' --data-binary x " + url), "409");
    ::close(writer);
    upload.join();
    download.join();
    EXPECT_EQ(post, "200");
    const std::string padding = readAll(f.file("post.bin"));
    EXPECT_GE(padding.size(), 200u);
    EXPECT_EQ(padding.find_first_not_of('X'), std::string::npos);
    EXPECT_EQ(readAll(f.file("down.bin")), "up");
  }
}

TEST(XhttpPeer, RefusesWhatARealServerRefuses) {
  if (!have("curl")) GTEST_SKIP() << "curl is not installed";
  enum class Referer { good, none, bare, short99, long1001 };
  struct Case {
    const char* what;
    Referer referer;
    std::string args;  // before the URL
    std::string path;  // below the base
    int status;
    xhttp_peer::Mode pinned = xhttp_peer::Mode::any;
  };
  const std::string id = kId;
  const std::string query = "?x_padding=" + kPad;
  const std::vector<Case> cases = {
      {"no padding at all", Referer::none, "--data-binary x", id + "/0", 400},
      {"99 X", Referer::short99, "--data-binary x", id + "/0", 400},
      {"1001 X", Referer::long1001, "--data-binary x", id + "/0", 400},
      {"a Referer without padding wins over the query", Referer::bare, "--data-binary x", id + "/0" + query, 400},
      {"padding in the query and no Referer", Referer::none, "--data-binary x", id + "/0" + query, 200},
      {"outside the path", Referer::good, "--data-binary x", "../other/" + id + "/0", 404},
      {"GET with a seq", Referer::good, "", id + "/0", 404},
      {"PUT", Referer::good, "-X PUT --data-binary x", id, 405},
      {"DELETE", Referer::good, "-X DELETE", id, 405},
      {"seq is not a number", Referer::good, "--data-binary x", id + "/zero", 500},
      {"over the POST limit", Referer::good, "--data-binary 0123456789a", id + "/0", 413},
      {"at the POST limit", Referer::good, "--data-binary 0123456789", id + "/0", 200},
      {"packet-up on a stream-one server", Referer::good, "--data-binary x", id + "/0", 400,
       xhttp_peer::Mode::streamOne},
      {"stream-one on a packet-up server", Referer::good, "--data-binary x", "", 400, xhttp_peer::Mode::packetUp},
      {"GET on a stream-one server", Referer::good, "", id, 400, xhttp_peer::Mode::streamOne},
  };
  for (const Transport& t : {kTransports[0], kTransports[1]}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(t.name) + ": " + c.what);
      xhttp_peer::Options options;
      options.maxPostBytes = 10;
      options.pinnedMode = c.pinned;
      Fixture f(t.wire, options);
      std::string referer = " ";
      switch (c.referer) {
        case Referer::good:
          referer = f.referer();
          break;
        case Referer::none:
          break;
        case Referer::bare:
          referer = " -H 'Referer: " + f.base() + "' ";
          break;
        case Referer::short99:
          referer = f.referer(std::string(99, 'X'));
          break;
        case Referer::long1001:
          referer = f.referer(std::string(1001, 'X'));
          break;
      }
      const std::string& path = c.path;
      const std::string out = runShell(f.curl() + referer + c.args + " --path-as-is -D " + f.file("head.txt") +
                                       " -o /dev/null -w '%{http_code}' '" + f.base() + path + "'");
      EXPECT_EQ(out, std::to_string(c.status));
      const std::string head = readAll(f.file("head.txt"));
      EXPECT_NE(head.find("x-padding: XXXXXXXXXX"), std::string::npos) << head;
      EXPECT_NE(head.find("access-control-allow-origin: *"), std::string::npos) << head;
    }
    // The Host check, with the port or without.
    xhttp_peer::Options options;
    options.host = "front.example";
    Fixture f(t.wire, options);
    int seq = 0;
    for (const auto& [host, status] : {std::pair{"front.example", "200"}, std::pair{"FRONT.example:8443", "200"},
                                       std::pair{"other.example", "404"}}) {
      SCOPED_TRACE(host);
      EXPECT_EQ(
          runShell(f.curl() + f.referer() + "-H 'Host: " + host + "' -o /dev/null -w '%{http_code}' --data-binary x " +
                   f.base() + kId + "/" + std::to_string(seq++)),
          status);
    }
  }
}

TEST(XhttpPeer, HoldsAtMostThirtyPostsAheadOnOneReusedConnection) {
  if (!have("curl")) GTEST_SKIP() << "curl is not installed";
  Fixture f(Wire::h1);
  // One curl, one keep-alive connection: seq 1 to 31 with seq 0 missing.
  std::string urls;
  for (int seq = 1; seq <= 31; ++seq) urls += " " + f.base() + kId + "/" + std::to_string(seq);
  const std::string out =
      runShell(f.curl() + f.referer() + "-o /dev/null -o /dev/null --data-binary x -w '%{http_code} '" + urls);
  std::string expected;
  for (int seq = 1; seq <= 30; ++seq) expected += "200 ";
  expected += "500 ";
  EXPECT_EQ(out, expected);
  const xhttp_peer::Stats stats = f.server->stats();
  EXPECT_EQ(stats.maxOutOfOrder, 30u);
  EXPECT_EQ(stats.h1Connections, 1);
  EXPECT_EQ(stats.requestsPerConnection, std::vector<int>{31});
  // A seq already taken is refused as well.
  EXPECT_EQ(
      runShell(f.curl() + f.referer() + "-o /dev/null -w '%{http_code}' --data-binary x " + f.base() + kId + "/1"),
      "500");
}

TEST(XhttpPeer, DropsASessionWhoseGetNeverComes) {
  if (!have("curl")) GTEST_SKIP() << "curl is not installed";
  xhttp_peer::Options options;
  options.sessionTimeout = std::chrono::milliseconds(100);
  Fixture f(Wire::h1, options);
  EXPECT_EQ(
      runShell(f.curl() + f.referer() + "-o /dev/null -w '%{http_code}' --data-binary x " + f.base() + kId + "/0"),
      "200");
  EXPECT_TRUE(eventually([&] { return f.server->stats().sessionsReaped == 1; }));
  // The same id starts afresh: seq 0 is welcome again.
  EXPECT_EQ(
      runShell(f.curl() + f.referer() + "-o /dev/null -w '%{http_code}' --data-binary x " + f.base() + kId + "/0"),
      "200");
  EXPECT_EQ(f.server->stats().sessions, 2);
}

TEST(XhttpPeer, ProgramServesUntilSigterm) {
  if (!have("curl")) GTEST_SKIP() << "curl is not installed";
  const std::string program = std::string(KORVID_BIN_DIR_DEFAULT) + "/../tests/korvid_xhttp_server";
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl(program.c_str(), program.c_str(), "127.0.0.1", "0", "--echo", "--path", "xh", "--mode", "stream-one",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* lines = ::fdopen(out[0], "r");
  std::array<char, 64> line{};
  ASSERT_NE(std::fgets(line.data(), line.size(), lines), nullptr);
  unsigned port = 0;
  ASSERT_EQ(std::sscanf(line.data(), "listening %u", &port), 1) << line.data();
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/xh/";
  EXPECT_EQ(runShell("curl -sS --http2-prior-knowledge -H 'Referer: " + base + "?x_padding=" + kPad +
                     "' --data-binary ping " + base),
            "ping");
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::fclose(lines);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
