// The Vision padding layer and XUDP framing: a writer and a reader on each
// side of a scripted inner TLS session, the reader fed one recorded stream
// split at every byte, and the frames the server sends.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "proto/vision.h"
#include "proto/xudp.h"

namespace korvid::engine::proto {
namespace {

// The literal holds no zero byte, so the string keeps its full 16 bytes. The same value serves as
// the request id and as the marker in front of the first padded block.
const std::string kUuid = "\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff\x01";

// Turns two hex digits at a time into one byte, so "01bb" gives 01 bb. An odd last digit is
// dropped, and an empty input gives an empty string.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// High byte first, as TLS and the frame formats here want it: 0x1301 becomes 13 01. Values above
// 65535 lose their upper bits.
std::string u16(std::size_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Repeatable bytes from 0 to 250; another seed shifts the sequence. Neighbours differ by 37 modulo
// 251, so a type byte 14 to 17 is never followed by 03 and no TLS record header can appear inside
// the filler. The tests that look for record starts need this.
std::string filler(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + seed * 11) % 251);
  return s;
}

// Puts a five-byte header (type, version, length) before the body, so a body of 2995 bytes makes a
// record of 3000. The body must stay below 65536 bytes for the length to hold.
std::string record(unsigned char type, std::string_view body, unsigned char minor = 3) {
  return std::string{static_cast<char>(type), 3, static_cast<char>(minor)} + u16(body.size()) + std::string(body);
}

// Only the head is realistic: 16 03 01 00 fb, then the handshake type 01. The other 250 bytes are
// filler, so the filter has to recognise the hello without parsing it.
std::string clientHello() {
  return record(0x16, "\x01" + filler(250), 1);
}

// A ServerHello with a 32-byte session id; supported_versions only for 1.3.
std::string serverHello(bool tls13, unsigned suite) {
  // The zero compression byte is added as a char, because a "\0" literal would append nothing.
  // With the record and handshake headers in front, the suite lands at bytes 76 and 77 of the
  // record.
  std::string body = "\x03\x03" + filler(32, 7) + "\x20" + filler(32, 9) + u16(suite) + '\0';
  std::string ext = unhex("003300240020") + filler(32, 5);
  // Comes last on purpose of order: these six bytes end the record, and the test that splits a
  // ServerHello cuts through them by counting back from the end.
  if (tls13) ext += unhex("002b00020304");
  body += u16(ext.size()) + ext;
  // The handshake length has three bytes; the first stays 0 because the body is just 116 bytes for
  // 1.3 and 110 otherwise.
  std::string hs = std::string{0x02, 0, static_cast<char>(body.size() >> 8), static_cast<char>(body.size())} + body;
  return record(0x16, hs);
}

std::string ccs() {
  return unhex("140303000101");
}
std::string appData(std::size_t n, unsigned seed = 3) {
  return record(0x17, filler(n, seed));
}

// A fixed sequence, so that padding lengths are known.
VisionWriter::Random fixedRandom(std::uint32_t value = 7) {
  // Reduces the value the way a real draw would be limited: 255 stays 255 under a bound of 256 or
  // 500, while 499 under 256 becomes 243. The bound must not be zero.
  return [value](std::uint32_t bound) { return value % bound; };
}

// The caller of a reader: feeds chunks until the padding ends with `direct`,
// then passes the rest on as raw bytes, as the connection will.
struct Receiver {
  explicit Receiver(VisionFilter& f) : reader(kUuid, f) {}
  VisionReader reader;
  std::size_t offset = 0;  // stream bytes seen
  // Offset in the whole stream of the first raw byte, empty while blocks are still being read. It
  // outlives a call to take(), so a stream may be handed over in several calls.
  std::optional<std::size_t> switchedAt;
  Parse status = Parse::ok;

  // Feeds the stream in pieces of `chunk` bytes, the last one possibly shorter, and returns the
  // content recovered. `chunk` must not be zero for a stream with bytes in it, or the loop would
  // not advance.
  std::string take(std::string_view stream, std::size_t chunk) {
    std::string app;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      std::string_view piece = stream.substr(at, chunk);
      if (switchedAt) {
        app += piece;
      } else {
        std::size_t used = 0;
        status = reader.feed(piece, app, used);
        EXPECT_LE(used, piece.size());
        if (reader.end() == VisionEnd::direct) {
          // `offset` still points at the start of this piece, since it is advanced after the
          // branch; adding `used` gives the position in the stream.
          switchedAt = offset + used;
          // The rest of this piece is already raw. Without this line the bytes that share a piece
          // with the last block would be lost.
          app += piece.substr(used);
        } else {
          // Short of a direct switch the reader has to take the whole piece, even bytes it holds
          // back and does not hand over yet.
          EXPECT_EQ(used, piece.size());
        }
      }
      offset += piece.size();
    }
    return app;
  }
};

TEST(VisionRequest, CarriesTheFlowAddonAndTheCommand) {
  std::string addon = "\x12\x0a\x10xtls-rprx-vision";
  // The addon is 0x12 = 18 bytes long: two tag bytes and the 16-character flow name. After command
  // 01 come port 01bb = 443, type 02 and name length 0b = 11. The name is a literal of its own
  // because its leading "e" would otherwise extend the hex escape.
  EXPECT_EQ(visionRequest(kUuid, VisionRequestCommand::tcp, "example.com", 443),
            std::string(1, '\0') + kUuid + addon + "\x01\x01\xbb\x02\x0b" + "example.com");
  // The port 00 50 contains a zero byte, so the literal needs its explicit length of 8.
  EXPECT_EQ(visionRequest(kUuid, VisionRequestCommand::tcp, "10.1.2.3", 80),
            std::string(1, '\0') + kUuid + addon + std::string("\x01\x00\x50\x01\x0a\x01\x02\x03", 8));
  // A mux request ends at the command: its destinations travel in the XUDP frames.
  EXPECT_EQ(visionRequest(kUuid, VisionRequestCommand::mux), std::string(1, '\0') + kUuid + addon + "\x03");
}

// Both ends of one connection: the client pads the uplink and unpads the
// downlink with one shared filter, the server the other way round with its
// own. Each step is one write; `ends` is how the writer's padding stands
// after it, and the reader on the other side must agree.
struct Step {
  bool up;
  std::string data;
  VisionEnd ends;
};
struct SessionCase {
  const char* name;
  std::vector<Step> steps;
};

TEST(Vision, WriterAndReaderAgreeOnHowPaddingEnds) {
  using enum VisionEnd;
  // The first three steps contain handshake or CCS records and must keep the padding going. The
  // fourth is the first write made of application data alone, so it ends the uplink padding; the
  // fifth does the same for the downlink. The suite decides whether that end is `direct` or
  // `plain`.
  auto tls13 = [](unsigned suite, VisionEnd ends) {
    return std::vector<Step>{
        {true, clientHello(), none},
        {false, serverHello(true, suite) + ccs() + appData(900, 4), none},
        {true, ccs() + appData(53), none},  // CCS and Finished: not only application data
        {true, appData(300) + appData(20), ends},
        {false, appData(5000), ends},
        {true, appData(40), ends},  // after the switch: raw, or plain inside the outer TLS
    };
  };
  std::vector<SessionCase> cases = {
      {"tls13 aes", tls13(0x1301, direct)},
      {"tls13 ccm", tls13(0x1304, direct)},
      {"tls13 chacha", tls13(0x1303, direct)},
      {"tls13 unknown suite", tls13(0x1305, plain)},
      {"tls12",
       {
           {true, clientHello(), none},
           {false, serverHello(false, 0xC02F) + record(0x16, filler(1200)), none},
           {true, record(0x16, filler(70)) + ccs() + record(0x16, filler(40)), none},
           {false, ccs() + record(0x16, filler(40)), none},
           {true, appData(100), plain},
           {false, appData(100), plain},
       }},
      {"not tls",
       {
           {true, "GET / HTTP/1.1\r\n\r\n", none},
           {false, "HTTP/1.1 200 OK\r\n", none},
           {true, "more", none},
           {false, "body", none},
           {true, "more", none},
           {false, "body", none},
           {true, "last", plain},  // the client's filter has seen 7 buffers
           {false, "last", plain},
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh filters for each case, since they gather what passed in both directions. The steps
    // must run in order for the same reason: how a write ends depends on what the filter saw
    // before it.
    VisionFilter clientFilter, serverFilter;
    VisionWriter up(kUuid, clientFilter, fixedRandom()), down(kUuid, serverFilter, fixedRandom());
    Receiver atServer(serverFilter), atClient(clientFilter);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      VisionWriter& writer = s.up ? up : down;
      Receiver& receiver = s.up ? atServer : atClient;
      std::string wire = writer.pad(s.data);
      // Pieces of 7 bytes make the 16-byte id, the block headers and the content cross piece
      // borders. After a switch the receiver passes bytes through untouched, so this also checks
      // that pad() then adds nothing.
      EXPECT_EQ(receiver.take(wire, 7), s.data);
      EXPECT_EQ(receiver.status, Parse::ok);
      EXPECT_EQ(writer.end(), s.ends);
      EXPECT_EQ(receiver.reader.end(), s.ends);
    }
  }
}

// One recorded downlink: padded handshake, a long write split into blocks,
// the block that switches to direct copy, then raw inner records.
struct Recording {
  std::string stream, app;
  // Offset in `stream` of the first byte that is no longer in a block.
  std::size_t switchAt = 0;
};

Recording record13() {
  VisionFilter filter;
  // The recording holds the downlink alone, so the ClientHello is shown to the filter by hand
  // before the writer starts.
  filter.inspect(clientHello());
  VisionWriter w(kUuid, filter, fixedRandom(123));
  Recording r;
  // The three writes are a handshake mixed with data, an empty write that adds to the stream but
  // not to the content, and 13015 bytes of whole records, which need several blocks and end the
  // padding.
  for (const std::string& data : {serverHello(true, 0x1301) + ccs() + appData(700), std::string(),
                                  appData(6000) + appData(4000) + appData(3000)}) {
    r.stream += w.pad(data);
    r.app += data;
  }
  EXPECT_EQ(w.end(), VisionEnd::direct);
  // Must be taken before the raw records are appended, so that it marks where they begin.
  r.switchAt = r.stream.size();
  std::string raw = appData(64, 9) + appData(10, 8);
  r.stream += raw;
  r.app += raw;
  return r;
}

TEST(VisionReader, AnySplitGivesTheSameContentAndSwitchOffset) {
  Recording r = record13();
  {
    // This filter has not seen the ClientHello, so the reader has to find the switch from the
    // block commands in the stream.
    VisionFilter f;
    Receiver whole(f);
    EXPECT_EQ(whole.take(r.stream, r.stream.size()), r.app);
    EXPECT_EQ(whole.switchedAt, r.switchAt);
  }
  {
    VisionFilter f;
    Receiver bytewise(f);
    EXPECT_EQ(bytewise.take(r.stream, 1), r.app);
    EXPECT_EQ(bytewise.switchedAt, r.switchAt);
  }
  // Cuts run from 1 to size - 1, so neither half is empty and take() never gets a zero chunk. One
  // receiver takes both halves, which keeps its offset counting across the cut.
  for (std::size_t cut = 1; cut < r.stream.size(); ++cut) {
    VisionFilter f;
    Receiver rx(f);
    std::string app = rx.take(r.stream.substr(0, cut), cut);
    app += rx.take(r.stream.substr(cut), r.stream.size() - cut);
    ASSERT_EQ(app, r.app) << "cut at " << cut;
    ASSERT_EQ(rx.switchedAt, r.switchAt) << "cut at " << cut;
  }
}

// A block is command (0 goes on, 1 ends plain, 2 ends direct), content length, padding length,
// content, padding; the id stands before the first one only. In "end, then plain bytes", 16 + 5 +
// 2 + 1 = 24 bytes are framing and "ab", then "cd" passes through, so `used` is 26.
TEST(VisionReader, HandMadeStreams) {
  struct Case {
    const char* name;
    std::string stream;
    std::string content;  // what feed() returns
    std::size_t used;     // npos: all of the stream
    VisionEnd end;
    Parse feed, finish;
  };
  const std::string hdr = kUuid;
  std::vector<Case> cases = {
      {"not ours: unpadded", "GET / HTTP/1.1\r\n\r\n.....", "GET / HTTP/1.1\r\n\r\n.....", std::string::npos,
       VisionEnd::plain, Parse::ok, Parse::ok},
      {"id prefix, then a difference", kUuid.substr(0, 10) + "x", kUuid.substr(0, 10) + "x", 11, VisionEnd::plain,
       Parse::ok, Parse::ok},
      {"id prefix at the end of the stream", kUuid.substr(0, 10), "", 10, VisionEnd::none, Parse::ok, Parse::ok},
      {"empty direct block ends the stream", hdr + std::string("\x02\0\0\0\0", 5) + "raw", "", 21, VisionEnd::direct,
       Parse::ok, Parse::ok},
      {"end, then plain bytes", hdr + std::string("\x01\0\x02\0\x01", 5) + "ab" + '\0' + "cd", "abcd", 26,
       VisionEnd::plain, Parse::ok, Parse::ok},
      {"cut inside the padding", hdr + std::string("\x00\0\x01\0\x05", 5) + std::string("a\0\0", 3), "a", 24,
       VisionEnd::none, Parse::ok, Parse::bad},
      {"cut inside a header", hdr + std::string("\x00\0\x01\0\x00", 5) + "a" + std::string("\x00\0", 2), "a", 24,
       VisionEnd::none, Parse::ok, Parse::bad},
      {"unknown command", hdr + std::string("\x03\0\x00\0\x00", 5), "", 21, VisionEnd::none, Parse::bad, Parse::bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VisionFilter f;
    VisionReader r(kUuid, f);
    std::string out;
    std::size_t used = 0;
    EXPECT_EQ(r.feed(c.stream, out, used), c.feed);
    // After a bad block neither the output nor `used` is checked; the end state and finish() still
    // are.
    if (c.feed == Parse::ok) {
      EXPECT_EQ(out, c.content);
      EXPECT_EQ(used, c.used == std::string::npos ? c.stream.size() : c.used);
    }
    EXPECT_EQ(r.end(), c.end);
    std::string rest;
    EXPECT_EQ(r.finish(rest), c.finish);
  }
  // Held back while it could still be our id, handed over at the end.
  VisionFilter f;
  VisionReader r(kUuid, f);
  std::string out;
  std::size_t used = 0;
  // Ten matching bytes could still become the id, so feed() takes them without output, and
  // finish() appends them once no more can come.
  r.feed(kUuid.substr(0, 10), out, used);
  EXPECT_EQ(r.finish(out), Parse::ok);
  EXPECT_EQ(out, kUuid.substr(0, 10));
}

// The blocks of one writer output: content sizes, padding sizes, commands.
struct Block {
  std::uint8_t command;
  std::size_t content, padding;
};
// Walks the wire from header to header; `first` skips the 16-byte id, which precedes a writer's
// first output only. The input must consist of whole blocks, as five header bytes are read at each
// start.
std::vector<Block> blocksOf(std::string_view wire, bool first) {
  std::vector<Block> out;
  if (first) wire.remove_prefix(16);
  while (!wire.empty()) {
    // The lengths go through unsigned char, or a byte such as a0 in 4000 = 0fa0 could be negative
    // and spoil the sum.
    Block b{static_cast<std::uint8_t>(wire[0]),
            static_cast<std::size_t>(static_cast<unsigned char>(wire[1]) << 8 | static_cast<unsigned char>(wire[2])),
            static_cast<std::size_t>(static_cast<unsigned char>(wire[3]) << 8 | static_cast<unsigned char>(wire[4]))};
    out.push_back(b);
    // The limit keeps a block whose lengths reach past the end from moving the view out of range;
    // the walk simply stops there.
    wire.remove_prefix(std::min(wire.size(), 5 + b.content + b.padding));
  }
  return out;
}

TEST(VisionWriter, SplitsLongWritesWhereARecordStarts) {
  VisionFilter filter;
  filter.inspect(clientHello());
  VisionWriter w(kUuid, filter, fixedRandom(255));
  // Records of 3000, 3000 and 4000 bytes: the last record start within the
  // first 8192 bytes is the third, at 6000.
  std::string data = appData(2995) + appData(2995) + appData(3995);
  auto blocks = blocksOf(w.pad(data), true);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].content, 6000u);
  EXPECT_EQ(blocks[0].command, 0);
  EXPECT_EQ(blocks[1].content, 4000u);
  EXPECT_EQ(blocks[1].command, 1);  // whole records, no ServerHello seen: padding ends without direct copy

  // No record start at a usable place: half of 8192, until the rest fits.
  VisionFilter other;
  VisionWriter w2(kUuid, other, fixedRandom(255));
  auto plainBlocks = blocksOf(w2.pad(filler(20000)), true);
  ASSERT_EQ(plainBlocks.size(), 4u);
  EXPECT_EQ(plainBlocks[0].content, 4096u);
  EXPECT_EQ(plainBlocks[1].content, 4096u);
  EXPECT_EQ(plainBlocks[2].content, 4096u);
  // 20000 - 12288 = 7712 bytes are left, which fit into one block.
  EXPECT_EQ(plainBlocks[3].content, 20000u - 3 * 4096);
  // The bound leaves room for the id in a block of 8192 bytes, and it holds for the later blocks
  // too, which carry none.
  for (const auto& b : plainBlocks) EXPECT_LE(5 + b.content + b.padding, 8192u - 16);
}

TEST(VisionWriter, PaddingLengths) {
  struct Case {
    const char* name;
    bool tls;
    std::size_t content;
    std::uint32_t random;
    std::size_t padding;
    std::uint32_t bound;
  };
  // Long padding is 900 - content + random: 900 - 100 + 42 = 842. Short padding is the random
  // value alone: 300 % 256 = 44. The clamped row has 8192 - 16 - 5 - 8100 = 71 bytes left, fewer
  // than the 255 drawn.
  std::vector<Case> cases = {
      {"tls, short content: lifted to at least 900", true, 100, 42, 42 + 800, 500},
      {"tls, content from 900: short padding", true, 900, 300, 300 % 256, 256},
      {"not tls: short padding", false, 100, 300, 300 % 256, 256},
      {"clamped to the block size", false, 8100, 255, 71, 256},
      {"empty first block: long padding", false, 0, 499, 1399, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VisionFilter filter;
    if (c.tls) filter.inspect(clientHello());
    std::vector<std::uint32_t> bounds;
    // Records the bound asked for, which shows what padding range the writer chose, apart from the
    // resulting length.
    VisionWriter w(kUuid, filter, [&](std::uint32_t bound) {
      bounds.push_back(bound);
      return c.random % bound;
    });
    auto blocks = blocksOf(w.pad(filler(c.content)), true);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].padding, c.padding);
    // The braces make a one-element list, so this also checks that the writer draws exactly once
    // per block.
    EXPECT_EQ(bounds, std::vector<std::uint32_t>{c.bound});
  }
}

TEST(VisionFilter, ServerHelloSplitAcrossBuffers) {
  std::string hello = serverHello(true, 0x1302);
  VisionFilter f;
  f.inspect(hello.substr(0, 80));  // suite known, version not yet
  EXPECT_TRUE(f.tls12OrAbove());
  EXPECT_TRUE(f.filtering());
  EXPECT_FALSE(f.tls13());
  // The record has 125 bytes; this part ends after 00 2b 00 and the next brings 02 03 04. The
  // filter has to remember the tail of one buffer to recognise the extension in the next.
  f.inspect(hello.substr(80, hello.size() - 83));  // supported_versions cut in two
  EXPECT_TRUE(f.filtering());
  f.inspect(hello.substr(hello.size() - 3));
  EXPECT_TRUE(f.tls13());
  EXPECT_TRUE(f.directAllowed());
  EXPECT_FALSE(f.filtering());

  VisionFilter tls12;
  // Suite 0x1301 belongs to TLS 1.3, but without supported_versions the session counts as 1.2 and
  // direct copy stays off. The complete hello settles the question, so filtering ends here as
  // well.
  tls12.inspect(serverHello(false, 0x1301));
  EXPECT_TRUE(tls12.tls12OrAbove());
  EXPECT_FALSE(tls12.tls13());
  EXPECT_FALSE(tls12.directAllowed());
  EXPECT_FALSE(tls12.filtering());
}

TEST(Xudp, ClientFrames) {
  std::string gid = "\x01\x02\x03\x04\x05\x06\x07\x08";
  // The metadata length 0x14 = 20 covers 4 bytes of head, 1 network byte, 2 of port, 5 of type and
  // address, and the 8-byte global id. The payload follows with its own length.
  EXPECT_EQ(unhex("0014") + unhex("0000010102") + unhex("0035") + unhex("0101020304") + gid + unhex("0002") + "hi",
            xudpNew("1.2.3.4", 53, gid, "hi").value());
  // An empty payload clears the option byte and leaves out the payload length altogether.
  EXPECT_EQ(unhex("0018") + unhex("0000010002") + unhex("01bb") + unhex("02") + "\x07" + "a.b.com" + gid,
            xudpNew("a.b.com", 443, gid, "").value());
  EXPECT_EQ(unhex("00040000020100036162"
                  "63"),
            xudpKeep("abc").value());
  EXPECT_EQ(unhex("00180000020102003503") + std::string(15, '\0') + "\x01" + unhex("0001") + "z",
            xudpKeep("z", "::1", 53).value());
  EXPECT_EQ(xudpEnd(), unhex("000400000300"));
  // One byte over the limit gives no frame at all, while a payload of exactly the limit is
  // accepted.
  EXPECT_FALSE(xudpKeep(std::string(kXudpMaxPayload + 1, 'x')));
  EXPECT_TRUE(xudpKeep(std::string(kXudpMaxPayload, 'x')));
  // A global id has to be 8 bytes long; this one has 5.
  EXPECT_FALSE(xudpNew("1.2.3.4", 53, "short", "x"));

  std::string a = xudpGlobalId("10.0.0.2", 5353);
  EXPECT_EQ(a.size(), 8u);
  // The same source must give the same id again, and a change of port or host must change it.
  EXPECT_EQ(a, xudpGlobalId("10.0.0.2", 5353));
  EXPECT_NE(a, xudpGlobalId("10.0.0.2", 5354));
  EXPECT_NE(a, xudpGlobalId("10.0.0.3", 5353));
}

TEST(Xudp, ServerFrames) {
  struct Case {
    const char* name;
    std::string frame;
    Parse parse;
    XudpFrame::Kind kind;
    std::string payload;
    std::string source;  // host:port, empty for none
  };
  using K = XudpFrame::Kind;
  // In "keep from ipv4", 0x0c = 12 metadata bytes hold the 4-byte head, network 02, port 0035 =
  // 53, type 01 and 10.0.0.1. Metadata shorter than 4 bytes and a "new" from the server both count
  // as the end of the session, while 513 bytes of metadata are an error.
  std::vector<Case> cases = {
      {"keep", unhex("0004000002010003") + "abc", Parse::ok, K::datagram, "abc", ""},
      {"keep from ipv4", unhex("000c00000201020035010a000001") + unhex("0002") + "ok", Parse::ok, K::datagram, "ok",
       "10.0.0.1:53"},
      {"keep from ipv6", unhex("00180000020102d431032001") + std::string(13, '\0') + "\x05" + unhex("0001") + "v",
       Parse::ok, K::datagram, "v", "2001::5:54321"},
      {"keep from a name", unhex("000e00000201020050020565782e6f72") + unhex("0000"), Parse::ok, K::datagram, "",
       "ex.or:80"},
      {"keep with zero padding in meta", unhex("000800000201000000000001") + "p", Parse::ok, K::datagram, "p", ""},
      {"keepalive with data", unhex("00040000040100020000"), Parse::ok, K::keepAlive, std::string(2, '\0'), ""},
      {"end", unhex("000400000300"), Parse::ok, K::end, "", ""},
      {"new from the server", unhex("000400000100"), Parse::ok, K::end, "", ""},
      {"meta too short", unhex("0002ffff"), Parse::ok, K::end, "", ""},
      {"meta too long", unhex("0201") + std::string(513, '\0'), Parse::bad, K::end, "", ""},
      {"unknown status", unhex("000400000900"), Parse::bad, K::end, "", ""},
      {"bad address type", unhex("000c00000201020035090a000001") + unhex("0000"), Parse::bad, K::end, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two frames back to back: `used` must stop at the first.
    std::string data = c.frame + xudpEnd();
    XudpFrame f;
    std::size_t used = 0;
    ASSERT_EQ(parseXudpFrame(data, f, used), c.parse);
    if (c.parse != Parse::ok) continue;
    EXPECT_EQ(used, c.frame.size());
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(std::string(f.payload), c.payload);
    EXPECT_EQ(f.source ? f.source->host + ":" + std::to_string(f.source->port) : "", c.source);
    // Each proper prefix, the empty one included, must ask for more. That holds even for "meta too
    // short", whose length alone already shows how it will end. The loop comes last because it
    // reuses `f` and `used`.
    for (std::size_t cut = 0; cut < c.frame.size(); ++cut) {
      ASSERT_EQ(parseXudpFrame(std::string_view(c.frame).substr(0, cut), f, used), Parse::needMore) << cut;
    }
  }
}

}  // namespace
}  // namespace korvid::engine::proto
