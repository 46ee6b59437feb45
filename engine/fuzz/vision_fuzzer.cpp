// The Vision reader and the XUDP frame parser on bytes as a server (or anyone
// on the path) might send them, plus a writer-to-reader round trip over
// arbitrary inner bytes cut into arbitrary reads. Neither parser may take
// more than it was given or make up content; the round trip must give back
// exactly what was written, with the switch to direct copy at the block end.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/vision.h"
#include "proto/xudp.h"

using namespace korvid::engine;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::string kUuid = "\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff\x01";

// Read sizes from the input itself, 1..64.
struct Cuts {
  std::string_view sizes;
  std::size_t at = 0;
  std::size_t next() { return sizes.empty() ? 7 : 1 + static_cast<unsigned char>(sizes[at++ % sizes.size()]) % 64; }
};

void readStream(std::string_view data, Cuts cuts) {
  proto::VisionFilter filter;
  proto::VisionReader reader(kUuid, filter);
  std::string out;
  std::size_t given = 0;
  while (!data.empty() && reader.end() != proto::VisionEnd::direct) {
    std::string_view piece = data.substr(0, cuts.next());
    std::size_t before = out.size(), used = 0;
    if (reader.feed(piece, out, used) != proto::Parse::ok) return;
    check(used <= piece.size());
    check(used == piece.size() || reader.end() == proto::VisionEnd::direct);
    check(out.size() - before <= used + 16);  // at most the held-back start of the stream
    given += used;
    data.remove_prefix(used == 0 ? piece.size() : used);
  }
  (void)reader.finish(out);
  check(out.size() <= given + 16);
}

void roundTrip(std::string_view data, Cuts cuts, std::uint8_t options) {
  proto::VisionFilter writerSide, readerSide;
  if (options & 1) writerSide.inspect("\x16\x03\x01\x00\x10\x01");
  proto::VisionWriter writer(kUuid, writerSide, [options](std::uint32_t bound) { return options % bound; });
  proto::VisionReader reader(kUuid, readerSide);
  std::string written, wire;
  while (!data.empty()) {
    std::string_view piece = data.substr(0, cuts.next() * 257);
    wire += writer.pad(piece);
    written += piece;
    data.remove_prefix(piece.size());
  }
  std::string got;
  std::size_t at = 0;
  while (at < wire.size()) {
    std::string_view piece = std::string_view(wire).substr(at, cuts.next());
    if (reader.end() == proto::VisionEnd::direct) {
      got += piece;
      at += piece.size();
      continue;
    }
    std::size_t used = 0;
    check(reader.feed(piece, got, used) == proto::Parse::ok);
    if (reader.end() == proto::VisionEnd::direct) got += piece.substr(used);
    at += piece.size();
  }
  check(reader.finish(got) == proto::Parse::ok);
  check(got == written);
  check(reader.end() == writer.end());
}

void parseFrames(std::string_view data) {
  for (int i = 0; i < 1000 && !data.empty(); ++i) {
    proto::XudpFrame frame;
    std::size_t used = 0;
    if (proto::parseXudpFrame(data, frame, used) != proto::Parse::ok) return;
    check(used > 0 && used <= data.size());
    check(frame.payload.empty() || (frame.payload.data() >= data.data() && frame.payload.end() <= data.begin() + used));
    data.remove_prefix(used);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
  if (size < 3) return 0;
  std::uint8_t which = raw[0], options = raw[1];
  std::size_t cutsLen = raw[2] % 16;
  std::string_view rest(reinterpret_cast<const char*>(raw) + 3, size - 3);
  Cuts cuts{rest.substr(0, cutsLen)};
  std::string_view data = rest.substr(std::min(cutsLen, rest.size()));
  switch (which % 3) {
    case 0:
      readStream(data, cuts);
      break;
    case 1:
      roundTrip(data, cuts, options);
      break;
    case 2:
      parseFrames(data);
      break;
  }
  return 0;
}
