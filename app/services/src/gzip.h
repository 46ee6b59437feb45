#pragma once

#include <QByteArray>

#include <memory>
#include <optional>

namespace korvid::appservices::detail {

/// Streaming gzip (RFC 1952) decoder: feed compressed chunks, get the bytes they decode to.
class GzipInflater {
 public:
  GzipInflater();
  ~GzipInflater();
  /// Appends the output of `chunk` to `out`; false on damaged data. Stops early, with true,
  /// once `out` holds more than `stopAfter` bytes (when given), so a small hostile chunk
  /// cannot inflate into an unbounded amount of memory.
  bool feed(const QByteArray& chunk, QByteArray& out, qsizetype stopAfter = -1);
  /// True once the whole gzip member has been decoded.
  bool finished() const { return done_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool done_ = false;
};

/// gzip at the given level, in one go.
QByteArray gzipCompress(const QByteArray& data, int level = 6);
/// Inflates a complete gzip document; nothing when it is damaged or truncated.
std::optional<QByteArray> gzipDecompress(const QByteArray& data);

}  // namespace korvid::appservices::detail
