// The sniffers on bytes any client may send: the HTTP Host, a TLS
// ClientHello's server name, and a QUIC Initial, both as it arrives and
// sealed here around the input so that decryption passes and the CRYPTO
// frames are reassembled. A name is only ever found whole and in lower case,
// and a ClientHello split across CRYPTO frames or cut short names no other
// server than the message itself does.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quic_initial_seal.h"
#include "sniff/sniff.h"

using namespace korvid::engine;
namespace sn = sniff;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void wellFormed(const sn::Result& r) {
  if (r.status != sn::Status::found) return;
  check(!r.domain.empty());
  for (char c : r.domain) check(c < 'A' || c > 'Z');
}

using korvid::engine::testing::sealQuicInitial;

std::string cryptoFrame(std::size_t offset, std::string_view data) {
  std::string f("\x06", 1);
  f.push_back(static_cast<char>(0x40 | (offset >> 8)));
  f.push_back(static_cast<char>(offset & 0xff));
  f.push_back(static_cast<char>(0x40 | (data.size() >> 8)));
  f.push_back(static_cast<char>(data.size() & 0xff));
  return f + std::string(data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // As the first bytes of a connection or a datagram.
  const auto http = sn::sniffHttp(in);
  wellFormed(http);
  wellFormed(sn::sniffTls(in));
  wellFormed(sn::sniffQuic(in));
  const auto hello = sn::serverNameOfClientHello(in);
  wellFormed(hello);
  // A Host seen in the first bytes is the one all the bytes show.
  const std::size_t cut = size ? data[0] % (size + 1) : 0;
  const auto early = sn::sniffHttp(in.substr(0, cut));
  if (early.status == sn::Status::found) check(http.status == sn::Status::found && http.domain == early.domain);

  // As a ClientHello in one TLS record, whole and cut short.
  if (size < 0x10000) {
    std::string record("\x16\x03\x01", 3);
    record.push_back(static_cast<char>(size >> 8));
    record.push_back(static_cast<char>(size & 0xff));
    record += in;
    const auto tls = sn::sniffTls(record);
    wellFormed(tls);
    if (hello.status == sn::Status::found) check(tls.status == sn::Status::found && tls.domain == hello.domain);
    const auto part = sn::sniffTls(std::string_view(record).substr(0, cut));
    check(part.status != sn::Status::found);
  }

  // As a ClientHello in two CRYPTO frames out of order, and as the frames of
  // an Initial themselves.
  if (size < 12000) {
    const std::string dcid("\x83\x94\xc8\xf0\x3e\x51\x57\x08", 8);
    const std::string frames =
        cryptoFrame(cut, in.substr(cut)) + std::string("\x01", 1) + cryptoFrame(0, in.substr(0, cut));
    const auto quic = sn::sniffQuic(sealQuicInitial(dcid, frames));
    wellFormed(quic);
    if (hello.status == sn::Status::found) check(quic.status == sn::Status::found && quic.domain == hello.domain);
    if (quic.status == sn::Status::found) check(hello.status == sn::Status::found && quic.domain == hello.domain);
    wellFormed(sn::sniffQuic(sealQuicInitial(dcid, std::string(in))));
  }
  return 0;
}
