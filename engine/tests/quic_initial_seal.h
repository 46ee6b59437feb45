#pragma once

// A QUIC client's Initial protected as RFC 9001 says, for what reads Initials
// (the sniffer's tests and its fuzzer): the frames padded to a full-size
// datagram, packet number 2, no source connection ID and no token.

#include <openssl/evp.h>

#include <string>

#include "sniff/sniff.h"

namespace korvid::engine::testing {

inline std::string sealQuicInitial(const std::string& dcid, std::string payload) {
  const auto keys = sniff::quicClientKeys(dcid, false);
  if (payload.size() < 1162) payload.resize(1162, '\0');  // PADDING
  std::string header("\xc1\x00\x00\x00\x01", 5);          // Initial, 2-byte packet number
  header.push_back(static_cast<char>(dcid.size()));
  header += dcid;
  header.push_back('\0');  // no source connection ID
  header.push_back('\0');  // no token
  const std::size_t length = 2 + payload.size() + 16;
  header.push_back(static_cast<char>(0x40 | (length >> 8)));
  header.push_back(static_cast<char>(length & 0xff));
  const std::size_t pnOffset = header.size();
  header += std::string("\x00\x02", 2);
  std::string nonce = keys.iv;
  nonce[11] ^= 2;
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

}  // namespace korvid::engine::testing
