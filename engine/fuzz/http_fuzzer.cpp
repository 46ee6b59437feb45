// The gRPC tunnel's message reader and XHTTP's HTTP/1.1 response reading on
// bytes as a server (or anyone on the path) might send them. Cutting the
// input anywhere must not change what comes out; nothing may read past what
// it was given; and what our own writers frame reads back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/gun.h"
#include "proto/xhttp.h"

using namespace korvid::engine;
namespace gun = proto::gun;
namespace xh = proto::xhttp;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Whole, then in two pieces: the same payload and the same verdict.
void gunReader(std::string_view data, std::size_t cut) {
  gun::Reader whole;
  std::string in(data), out;
  auto r = whole.feed(in, out);
  gun::Reader split;
  std::string in2(data.substr(0, cut)), out2;
  auto r2 = split.feed(in2, out2);
  if (r2 != proto::Parse::bad) {
    in2.append(data.substr(cut));
    r2 = split.feed(in2, out2);
  }
  check((r == proto::Parse::bad) == (r2 == proto::Parse::bad));
  if (r != proto::Parse::bad) {
    check(out == out2);
    check(in == in2);
  }
}

void gunRoundTrip(std::string_view data) {
  std::string framed;
  std::size_t half = data.size() / 2;
  gun::appendHunk(framed, data.substr(0, half));
  gun::appendHunk(framed, data.substr(half));
  gun::Reader r;
  std::string out;
  check(r.feed(framed, out) == proto::Parse::ok);
  check(framed.empty() && out == data);
}

void responseHead(std::string_view data) {
  xh::ResponseHead head;
  std::size_t used = 0;
  if (xh::parseResponseHead(data, head, used) != proto::Parse::ok) return;
  check(used <= data.size() && used >= 4);
  check(head.status >= 100 && head.status <= 999);
  // A prefix short of the blank line is never a head.
  xh::ResponseHead shorter;
  std::size_t u = 0;
  check(xh::parseResponseHead(data.substr(0, used - 1), shorter, u) != proto::Parse::ok);
  xh::BodyFraming framing;
  (void)xh::bodyFraming(head, "GET", framing);
}

// All at once and a byte at a time: the same body, the same end.
void chunked(std::string_view data) {
  xh::ChunkedReader whole;
  std::string in(data), out;
  bool bad = whole.feed(in, out) == proto::Parse::bad;
  xh::ChunkedReader bytes;
  std::string in2, out2;
  bool bad2 = false;
  for (char c : data) {
    in2.push_back(c);
    if (bytes.feed(in2, out2) == proto::Parse::bad) {
      bad2 = true;
      break;
    }
    if (bytes.done()) break;
  }
  if (!bad && !bad2) {
    check(out == out2.substr(0, out.size()) || out2 == out.substr(0, out2.size()));
    if (whole.done()) check(bytes.done() && out == out2);
  }
  if (bad2) check(bad || !whole.done());
}

void chunkedRoundTrip(std::string_view data) {
  std::string body = xh::chunk(data.substr(0, data.size() / 3)) + xh::chunk(data.substr(data.size() / 3), true);
  xh::ChunkedReader r;
  std::string out;
  check(r.feed(body, out) != proto::Parse::bad);
  check(r.done() && out == data && body.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  std::size_t cut = data.empty() ? 0 : bytes[0] % (data.size() + 1);
  gunReader(data, cut);
  gunRoundTrip(data);
  responseHead(data);
  chunked(data);
  chunkedRoundTrip(data);
  return 0;
}
