#pragma once

// The gRPC tunnel ("gun"): each proxied stream is one gRPC call whose
// messages are protobuf Hunk / MultiHunk carrying raw bytes. Pure framing,
// no I/O.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "proto/socks.h"

namespace korvid::engine::proto::gun {

/// gRPC refuses larger messages by default; so do we.
constexpr std::size_t kMaxMessage = 4 * 1024 * 1024;

/// The call's :path for a service name. A plain name becomes
/// "/<escaped name>/Tun" ("TunMulti" in multi mode); a name starting with
/// "/" is a custom path whose last segment is the method, used as given in
/// both modes.
std::string servicePath(std::string_view serviceName, bool multiMode);

/// One gRPC message (uncompressed) holding `payload` as field 1. A Hunk and a
/// MultiHunk with a single buffer are the same bytes.
std::string frameHunk(std::string_view payload);
/// Appends the same to `out`.
void appendHunk(std::string& out, std::string_view payload);

/// Takes gRPC messages off the front of a byte stream and yields the bytes of
/// every field 1 in them, in order; other fields are skipped.
class Reader {
 public:
  /// Consumes what it can of `in`: whole messages are erased from it and
  /// their payloads appended to `out`. bad for a compressed message, one
  /// over kMaxMessage, or broken protobuf; the stream cannot go on then.
  Parse feed(std::string& in, std::string& out);

 private:
  static bool decode(std::string_view message, std::string& out);
};

}  // namespace korvid::engine::proto::gun
