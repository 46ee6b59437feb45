// The framing of the gRPC tunnel and of XHTTP's HTTP/1.1 side, byte by byte.

#include <gtest/gtest.h>

#include <string>

#include "crypto/crypto.h"
#include "proto/gun.h"
#include "proto/xhttp.h"

namespace korvid::engine {
namespace {

using proto::Parse;
namespace gun = proto::gun;
namespace xh = proto::xhttp;

// The name is percent-escaped as one path segment, so a slash inside it becomes %2F, while
// $&+=:@-._~ stay as they are. A leading slash switches to a custom path, whose slashes separate
// segments and whose `multi` flag has no effect. "/abc" has nothing before its last segment, so
// the service part is empty and the result starts with two slashes.
TEST(Gun, ServicePaths) {
  struct Case {
    const char* name;
    bool multi;
    const char* path;
  } cases[] = {
      {"GunService", false, "/GunService/Tun"},
      {"GunService", true, "/GunService/TunMulti"},
      {"", false, "//Tun"},
      {"my service", false, "/my%20service/Tun"},
      {"a/b", true, "/a%2Fb/TunMulti"},
      {"x,y;z?", false, "/x%2Cy%3Bz%3F/Tun"},
      {"keep$&+=:@-._~", false, "/keep$&+=:@-._~/Tun"},
      // A custom path: its last segment is the method in either mode.
      {"/a/b/c", false, "/a/b/c"},
      {"/a/b/c", true, "/a/b/c"},
      {"/a/b/x|y", false, "/a/b/x%7Cy"},
      {"/abc", false, "//abc"},
      {"/a b/c", false, "/a%20b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(gun::servicePath(c.name, c.multi), c.path) << c.name;
}

// The first expectation spells out a frame: flag 00, length 00000007, then tag 0a, size 05 and
// "hello", so 2 + 5 = 7 bytes. An empty hunk is just the five-byte header with length 0.
TEST(Gun, MessagesAtEverySplit) {
  EXPECT_EQ(crypto::hex(gun::frameHunk("hello")), "00000000070a0568656c6c6f");
  EXPECT_EQ(crypto::hex(gun::frameHunk("")), "0000000000");
  std::string big(300, 'z');  // a two-byte length varint
  std::string stream = gun::frameHunk("hello") + gun::frameHunk("") + gun::frameHunk(big);
  // A MultiHunk with two buffers and an unknown varint field 2 between them.
  std::string multi = std::string("\x0a\x02hi\x10\x05\x0a\x03you", 11);
  // The message is 2+2, 2 and 2+3 bytes, 11 in all, which is the 0x0b in the header. The explicit
  // length 5 is needed because a string built from the literal alone would stop at its first zero
  // byte.
  stream += std::string("\0\0\0\0\x0b", 5) + multi;
  // Cuts at 0 and at the full size are included, so one of the two feeds also gets no new bytes.
  // Whatever the reader leaves in `in` after the first feed is kept and the rest appended behind
  // it.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    gun::Reader r;
    std::string in = stream.substr(0, cut), out;
    ASSERT_NE(r.feed(in, out), Parse::bad);
    in += stream.substr(cut);
    ASSERT_NE(r.feed(in, out), Parse::bad);
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(out, "hello" + big + "hiyou") << cut;
  }
}

// Each input breaks one rule. 0x00400001 is 4 MiB plus one, refused from the header alone, before
// any body arrives. The 3-byte message holds a field claiming 5 bytes; tag 0x0f is field 1 with
// wire type 7, which protobuf does not define; and in the last case 0x80 promises another varint
// byte although the message ends there.
TEST(Gun, RefusesWhatCannotBeRead) {
  struct Case {
    const char* why;
    std::string bytes;
  } cases[] = {
      {"compressed", std::string("\x01\0\0\0\x02\x0a\x00", 7)},
      {"over 4 MiB", std::string("\x00\x00\x40\x00\x01", 5)},
      {"field past the message", std::string("\0\0\0\0\x03\x0a\x05h", 8)},
      {"unknown wire type", std::string("\0\0\0\0\x01\x0f", 6)},
      {"truncated varint", std::string("\0\0\0\0\x02\x0a\x80", 7)},
  };
  for (const auto& c : cases) {
    gun::Reader r;
    std::string in = c.bytes, out;
    EXPECT_EQ(r.feed(in, out), Parse::bad) << c.why;
  }
}

// The base path gets a slash at both ends, and a query is split off with its question mark:
// "/x?ed=1" gives "/x/" and "?ed=1".
TEST(Xhttp, PathsAndSessionIds) {
  struct Case {
    const char* configured;
    const char* path;
    const char* query;
  } cases[] = {
      {"", "/", ""},         {"/", "/", ""}, {"x", "/x/", ""}, {"/x/", "/x/", ""}, {"/x?ed=1", "/x/", "?ed=1"},
      {"/a/b", "/a/b/", ""},
  };
  for (const auto& c : cases) {
    auto b = xh::basePath(c.configured);
    EXPECT_EQ(b.path, c.path) << c.configured;
    EXPECT_EQ(b.query, c.query) << c.configured;
  }
  std::string id = xh::sessionId();
  // The UUID text form: 32 hex digits and 4 dashes. Position 14 holds the version digit, 4 for
  // random, and position 19 the variant, one of 8, 9, a or b.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(id, xh::sessionId());
}

TEST(Xhttp, ResponseHeadsAndFraming) {
  std::string text =
      "HTTP/1.1 200 OK\r\nX-Padding: XXX\r\nTransfer-Encoding: chunked\r\nContent-Type:text/event-stream\r\n\r\nrest";
  // The last four characters are "rest", so the longest prefix tried lacks only the final newline
  // of the blank line and must still ask for more.
  for (std::size_t cut = 0; cut < text.size() - 4; ++cut) {
    xh::ResponseHead h;
    std::size_t used = 0;
    EXPECT_EQ(xh::parseResponseHead(std::string_view(text).substr(0, cut), h, used), Parse::needMore) << cut;
  }
  xh::ResponseHead h;
  std::size_t used = 0;
  ASSERT_EQ(xh::parseResponseHead(text, h, used), Parse::ok);
  EXPECT_EQ(text.substr(used), "rest");
  EXPECT_EQ(h.status, 200);
  // Checks two things at once: the lookup ignores case, and a value with no space after its colon
  // is still found.
  EXPECT_EQ(h.get("content-type"), "text/event-stream");
  xh::BodyFraming f;
  ASSERT_TRUE(xh::bodyFraming(h, "GET", f));
  EXPECT_EQ(f.kind, xh::BodyFraming::chunked);

  struct Case {
    const char* head;
    bool parses, frames;
    xh::BodyFraming::Kind kind;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, true, xh::BodyFraming::sized},
      {"HTTP/1.0 200\r\n\r\n", true, true, xh::BodyFraming::untilClose},
      {"HTTP/1.1 204 No Content\r\n\r\n", true, true, xh::BodyFraming::sized},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", true, false, {}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", true, false, {}},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", true, false, {}},
      {"HTTP/2 200\r\n\r\n", false, false, {}},
      {"HTTP/1.1 2000 OK\r\n\r\n", false, false, {}},
      {"HTTP/1.1 200 OK\r\n folded\r\n\r\n", false, false, {}},
      {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", false, false, {}},
  };
  // `parses` and `frames` are separate stages: conflicting lengths, an unknown transfer coding or
  // a negative length form a valid head whose body cannot be delimited. `kind` is compared only
  // when framing succeeds, so the {} entries are never looked at.
  for (const auto& c : cases) {
    xh::ResponseHead head;
    std::size_t n = 0;
    auto r = xh::parseResponseHead(c.head, head, n);
    EXPECT_EQ(r, c.parses ? Parse::ok : Parse::bad) << c.head;
    if (r != Parse::ok) continue;
    xh::BodyFraming framing;
    EXPECT_EQ(xh::bodyFraming(head, "GET", framing), c.frames) << c.head;
    if (c.frames) {
      EXPECT_EQ(framing.kind, c.kind) << c.head;
    }
  }
  xh::ResponseHead endless;
  // A header line that never ends must be refused at some size; answering needMore forever would
  // let the buffer grow without bound.
  EXPECT_EQ(xh::parseResponseHead("HTTP/1.1 200 OK\r\n" + std::string(20000, 'a'), endless, used), Parse::bad);
}

TEST(Xhttp, ChunkedBodiesAtEverySplit) {
  // Covers a one-digit size, a longer one (300 is 12c in hex) and a chunk extension that must be
  // skipped.
  std::string body = xh::chunk("hello") + xh::chunk(std::string(300, 'q')) + "1;ext=1\r\n!\r\n" + xh::chunk({}, true);
  // Two characters from the end is just before the closing blank line, so the body ends in
  // "0\r\nTrailer: x\r\n\r\n".
  body.insert(body.size() - 2, "Trailer: x\r\n");
  EXPECT_EQ(xh::chunk("hello"), "5\r\nhello\r\n");
  EXPECT_EQ(xh::chunk("", true), "0\r\n\r\n");
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    xh::ChunkedReader r;
    std::string in = body.substr(0, cut), out;
    ASSERT_NE(r.feed(in, out), Parse::bad) << cut;
    in += body.substr(cut) + "next";
    ASSERT_NE(r.feed(in, out), Parse::bad) << cut;
    EXPECT_TRUE(r.done());
    EXPECT_EQ(out, "hello" + std::string(300, 'q') + "!");
    EXPECT_EQ(in, "next");  // what follows the body stays
  }
  // In turn: a size that is not hex, data not followed by CRLF, and 17 hex digits, more than a
  // 64-bit size can hold.
  for (const char* bad : {"zz\r\n", "5\r\nhelloXX", "12345678901234567\r\n"}) {
    xh::ChunkedReader r;
    std::string in = bad, out;
    EXPECT_EQ(r.feed(in, out), Parse::bad) << bad;
  }
}

}  // namespace
}  // namespace korvid::engine
