// The gun fault server in process, through its C++ API, against Debian's
// HTTP/2 command-line clients: nghttp over h2c and over TLS (ALPN h2), curl
// with prior knowledge. The faults themselves are checked frame by frame by
// h2_fault_peer_test.py against the program.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "loopback_peer.h"
#include "servers/h2_fault_peer.h"

namespace {

using loopback::have;
using loopback::readAll;
using loopback::runShell;

// Hunk("hello") in its gRPC message header.
const std::string kFramedHello("\x00\x00\x00\x00\x07\x0a\x05hello", 12);

TEST(H2FaultPeer, EchoesToDebianClientsOverH2cAndTls) {
  if (!have("nghttp") || !have("curl")) GTEST_SKIP() << "nghttp (nghttp2-client) or curl is not installed";
  loopback::Certs certs;
  ASSERT_TRUE(certs.makeSelfSigned("DNS:localhost,IP:127.0.0.1"));
  std::ofstream(certs.dir + "/hello.bin", std::ios::binary) << kFramedHello;
  const std::string body = certs.dir + "/hello.bin";
  const std::string out = certs.dir + "/out.bin";
  const std::string grpcHeaders = " -H 'content-type: application/grpc' -H 'te: trailers' ";

  struct Case {
    const char* name;
    bool tls;
    std::string client;  // "%s" is the URL's host:port
  };
  const Case cases[] = {
      {"nghttp h2c", false, "nghttp -v" + grpcHeaders + "-d " + body + " http://%s/echo/Tun"},
      {"nghttp tls", true, "nghttp -v" + grpcHeaders + "-d " + body + " https://%s/echo/TunMulti"},
      {"curl h2c", false,
       "curl -sS --http2-prior-knowledge" + grpcHeaders + "--data-binary @" + body + " -o " + out +
           " http://%s/echo/Tun"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h2_fault_peer::Server server;
    const std::string cert = c.tls ? readAll(certs.dir + "/cert.pem") : "";
    const std::string key = c.tls ? readAll(certs.dir + "/key.pem") : "";
    const std::uint16_t port = server.start("127.0.0.1", 0, cert, key);
    ASSERT_NE(port, 0);
    std::remove(out.c_str());
    const std::string hostPort = "127.0.0.1:" + std::to_string(port);
    std::string cmd = c.client;
    cmd.replace(cmd.find("%s"), 2, hostPort);
    const std::string log = runShell(cmd);
    if (c.client.rfind("nghttp", 0) == 0) {
      // -v shows the response, the trailers and the echoed bytes' frame.
      EXPECT_NE(log.find(":status: 200"), std::string::npos) << log;
      EXPECT_NE(log.find("content-type: application/grpc"), std::string::npos) << log;
      EXPECT_NE(log.find("grpc-status: 0"), std::string::npos) << log;
      EXPECT_NE(log.find("recv DATA frame <length=12"), std::string::npos) << log;
      if (c.tls) {
        EXPECT_NE(log.find("The negotiated protocol: h2"), std::string::npos) << log;
      }
    } else {
      EXPECT_EQ(readAll(out), kFramedHello) << log;
    }
    server.stop();
    EXPECT_EQ(server.connectionsAccepted(), 1);
    EXPECT_EQ(server.streamsOpened(), 1);
    EXPECT_EQ(server.pingsReceived(), 0);
  }
}

TEST(H2FaultPeer, RefusesATlsClientWithoutH2) {
  if (!have("curl")) GTEST_SKIP() << "curl is not installed";
  loopback::Certs certs;
  ASSERT_TRUE(certs.makeSelfSigned("DNS:localhost,IP:127.0.0.1"));
  h2_fault_peer::Server server;
  const std::uint16_t port =
      server.start("127.0.0.1", 0, readAll(certs.dir + "/cert.pem"), readAll(certs.dir + "/key.pem"));
  ASSERT_NE(port, 0);
  const std::string log =
      runShell("curl -sS -k --http1.1 -o /dev/null -w 'status=%{http_code}' https://127.0.0.1:" + std::to_string(port) +
               "/echo/Tun");
  EXPECT_NE(log.find("status=000"), std::string::npos) << log;
  EXPECT_EQ(server.streamsOpened(), 0);
}

}  // namespace
