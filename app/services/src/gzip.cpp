#include "gzip.h"

#include <zlib.h>

#include <stdexcept>

namespace korvid::appservices::detail {

struct GzipInflater::State {
  z_stream z{};
};

GzipInflater::GzipInflater() : state_(std::make_unique<State>()) {
  if (inflateInit2(&state_->z, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("zlib init failed");
}

GzipInflater::~GzipInflater() { inflateEnd(&state_->z); }

bool GzipInflater::feed(const QByteArray& chunk, QByteArray& out, qsizetype stopAfter) {
  auto over = [&] { return stopAfter >= 0 && out.size() > stopAfter; };
  if (chunk.isEmpty()) return true;
  if (done_) return false;  // bytes after the end of the member
  z_stream& z = state_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.constData()));
  z.avail_in = static_cast<uInt>(chunk.size());
  char buf[16384];
  while (z.avail_in > 0 && !done_) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    int rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, static_cast<qsizetype>(sizeof(buf) - z.avail_out));
    if (over()) return true;
    if (rc == Z_STREAM_END) {
      done_ = true;
    } else if (rc != Z_OK) {
      if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
      return false;
    }
  }
  // Drain output still held back by zlib.
  while (!done_) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    int rc = inflate(&z, Z_NO_FLUSH);
    qsizetype n = static_cast<qsizetype>(sizeof(buf) - z.avail_out);
    out.append(buf, n);
    if (over()) return true;
    if (rc == Z_STREAM_END) done_ = true;
    else if (rc == Z_BUF_ERROR || n == 0) break;
    else if (rc != Z_OK) return false;
  }
  return z.avail_in == 0;
}

QByteArray gzipCompress(const QByteArray& data, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zlib init failed");
  }
  QByteArray out;
  out.resize(static_cast<qsizetype>(deflateBound(&z, static_cast<uLong>(data.size()))));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(static_cast<qsizetype>(z.total_out));
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip failed");
  return out;
}

std::optional<QByteArray> gzipDecompress(const QByteArray& data) {
  GzipInflater inflater;
  QByteArray out;
  if (!inflater.feed(data, out) || !inflater.finished()) return std::nullopt;
  return out;
}

}  // namespace korvid::appservices::detail
