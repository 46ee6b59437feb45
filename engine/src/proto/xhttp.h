#pragma once

// XHTTP's pieces without I/O: the URL layout and the HTTP/1.1 response
// reading its client needs (a head, then a body by length, in chunks, or up
// to the connection's end).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/socks.h"

namespace korvid::engine::proto::xhttp {

/// The configured path split into the base every request path starts with
/// (beginning and ending in "/") and the query kept after it ("" or "?...").
struct BasePath {
  std::string path;
  std::string query;
};
BasePath basePath(std::string_view configured);

/// A random session id: a version 4 UUID in its 36-character text.
std::string sessionId();

struct ResponseHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  /// The first value of `name` (lower case), empty when absent.
  std::string get(std::string_view name) const;
};

/// Reads an HTTP/1.1 response head off the front of `in`: ok with its
/// length in `used`, needMore, or bad (not HTTP/1.x, a broken line, or over
/// 16 KiB without an end). 1xx heads are returned like any other.
Parse parseResponseHead(std::string_view in, ResponseHead& out, std::size_t& used);

/// How a response body ends.
struct BodyFraming {
  enum Kind { sized, chunked, untilClose } kind = untilClose;
  std::uint64_t length = 0;
};
/// From the head, for a response to a request of `method`; bad framing
/// (two lengths that differ, an unknown transfer coding) fails.
bool bodyFraming(const ResponseHead& head, std::string_view method, BodyFraming& out);

/// Takes a chunked body off the front of a stream: the data goes to `out`,
/// the framing is consumed; `done` once the last chunk and trailers are in.
class ChunkedReader {
 public:
  /// Consumes what it can of `in`; bad for broken framing.
  Parse feed(std::string& in, std::string& out);
  bool done() const { return state_ == State::done; }

 private:
  enum class State { size, data, dataEnd, trailer, done } state_ = State::size;
  std::uint64_t left_ = 0;
};

/// The chunked framing of `data` (nothing for empty data: that would end
/// the body); `last` appends the closing chunk.
std::string chunk(std::string_view data, bool last = false);

}  // namespace korvid::engine::proto::xhttp
