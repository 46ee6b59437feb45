// The sniffers on bytes any client may send: the HTTP Host, a TLS
// ClientHello's server name, and a QUIC Initial, both as it arrives and
// sealed here around the input so that decryption passes and the CRYPTO
// frames are reassembled. A name is only ever found whole and in lower case,
// and a ClientHello split across CRYPTO frames or cut short names no other
// server than the message itself does.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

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

// A QUIC client's Initial carrying `frames`, protected as RFC 9001 says.
std::string sealInitial(const std::string& dcid, std::string payload) {
  const auto keys = sn::quicClientKeys(dcid, false);
  if (payload.size() < 1162) payload.resize(1162, '\0');
  std::string header("\xc1\x00\x00\x00\x01", 5);  // Initial, 2-byte packet number
  header.push_back(static_cast<char>(dcid.size()));
  header += dcid;
  header.push_back('\0');  // no source connection ID
  header.push_back('\0');  // no token
  const std::size_t length = 2 + payload.size() + 16;
  header.push_back(static_cast<char>(0x40 | (length >> 8)));
  header.push_back(static_cast<char>(length & 0xff));
  const std::size_t pnOffset = header.size();
  header += std::string("\x00\x07", 2);
  std::string nonce = keys.iv;
  nonce[11] ^= 7;
  auto u = [](std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); };
  auto cu = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  std::string sealed(payload.size() + 16, '\0');
  int len = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, cu(keys.key), cu(nonce));
  EVP_EncryptUpdate(ctx, nullptr, &len, cu(header), static_cast<int>(header.size()));
  EVP_EncryptUpdate(ctx, u(sealed), &len, cu(payload), static_cast<int>(payload.size()));
  EVP_EncryptFinal_ex(ctx, u(sealed) + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, u(sealed) + payload.size());
  EVP_CIPHER_CTX_free(ctx);
  std::string packet = header + sealed;
  unsigned char mask[16];
  EVP_CIPHER_CTX* ecb = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ecb, EVP_aes_128_ecb(), nullptr, cu(keys.hp), nullptr);
  EVP_EncryptUpdate(ecb, mask, &len, cu(packet) + pnOffset + 4, 16);
  EVP_CIPHER_CTX_free(ecb);
  packet[0] = static_cast<char>(packet[0] ^ (mask[0] & 0x0f));
  packet[pnOffset] = static_cast<char>(packet[pnOffset] ^ mask[1]);
  packet[pnOffset + 1] = static_cast<char>(packet[pnOffset + 1] ^ mask[2]);
  return packet;
}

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
    const auto quic = sn::sniffQuic(sealInitial(dcid, frames));
    wellFormed(quic);
    if (hello.status == sn::Status::found) check(quic.status == sn::Status::found && quic.domain == hello.domain);
    if (quic.status == sn::Status::found) check(hello.status == sn::Status::found && quic.domain == hello.domain);
    wellFormed(sn::sniffQuic(sealInitial(dcid, std::string(in))));
  }
  return 0;
}
