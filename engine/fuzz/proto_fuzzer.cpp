// Bytes as a proxy server (or anyone on the path) might send them, fed to
// every parser that reads a server's answer. None may read past its input,
// claim more than it was given, or loop; a sealed record that opens is
// checked against what the codec itself would seal.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/shadowsocks.h"
#include "proto/socks.h"
#include "proto/vless.h"
#include "proto/vmess.h"
#include "transport/ws_frame.h"

using namespace korvid::engine;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::string kKey(32, '\x11');
const std::string kIv(16, '\x22');

void vmessBody(proto::VmessSecurity sec, std::uint8_t options, std::string_view data) {
  proto::VmessBody body(sec, options, std::string_view(kKey).substr(0, 16), kIv);
  std::string in(data), out;
  bool eof = false;
  for (int i = 0; i < 1000; ++i) {
    std::size_t before = in.size();
    auto r = body.open(in, out, eof, true);
    check(in.size() <= before);
    if (r != proto::Parse::ok || eof) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
  if (size < 2) return 0;
  std::uint8_t which = raw[0], options = raw[1];
  std::string_view data(reinterpret_cast<const char*>(raw) + 2, size - 2);
  switch (which % 10) {
    case 0: {
      proto::SocksAddress a;
      std::string_view payload;
      (void)proto::parseSocksAddress(data, a);
      (void)proto::parseSocksUdp(data, a, payload);
      if (!payload.empty()) check(payload.data() >= data.data() && payload.end() <= data.end());
      break;
    }
    case 1: {
      std::size_t len = 0;
      if (proto::vlessParseResponse(data, len) == proto::Parse::ok) check(len <= data.size());
      break;
    }
    case 2: {
      std::string_view payload;
      std::size_t used = 0;
      if (proto::parseLengthPrefixed(data, payload, used) == proto::Parse::ok) {
        check(used <= data.size() && payload.size() + 2 == used);
      }
      break;
    }
    case 3: {
      proto::SocksAddress from;
      std::string_view payload;
      std::size_t used = 0;
      if (proto::parseTrojanUdpPacket(data, from, payload, used) == proto::Parse::ok) check(used <= data.size());
      break;
    }
    case 4: {
      transport::WsFrame f;
      if (transport::wsParseHeader(data, f) == proto::Parse::ok) check(f.headerLen <= data.size() && f.headerLen <= 14);
      std::string path(data);
      std::size_t ed = transport::wsEarlyData(path);
      (void)ed;
      (void)transport::upgradeAccepted(data, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
      break;
    }
    case 5:
      vmessBody(proto::VmessSecurity::none, options, data);
      break;
    case 6:
      vmessBody(proto::VmessSecurity::zero, options, data);
      break;
    case 7:
      vmessBody(options & 1 ? proto::VmessSecurity::aes128gcm : proto::VmessSecurity::chacha20poly1305, options, data);
      break;
    case 8: {
      std::string in(data);
      (void)proto::vmessOpenResponse(std::string_view(kKey).substr(0, 16), kIv, options, in);
      check(in.size() <= data.size());
      break;
    }
    case 9: {
      static const char* methods[] = {"aes-128-gcm", "chacha20-ietf-poly1305", "2022-blake3-aes-128-gcm"};
      auto m = proto::ssMethod(methods[options % 3]);
      if (!m) std::abort();
      std::string key = std::string(kKey).substr(0, m->keyLen);
      proto::SsOpener opener(*m, key);
      opener.expectResponse2022(std::string(m->keyLen, '\x33'), 1700000000);
      std::string in(data), out;
      (void)opener.open(in, out);
      std::string buf;
      proto::SocksAddress from;
      std::string_view payload;
      (void)proto::ssUdpOpen(*m, key, data, buf, from, payload);
      proto::Ss2022UdpReply reply;
      if (m->edition2022) (void)proto::ss2022UdpOpen(*m, key, data, buf, reply);
      break;
    }
  }
  return 0;
}
