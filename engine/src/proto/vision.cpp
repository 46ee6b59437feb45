#include "proto/vision.h"

#include <algorithm>

#include "crypto/crypto.h"
#include "proto/bytes.h"
#include "proto/vless.h"

namespace korvid::engine::proto {

namespace {

constexpr std::string_view kFlow = "xtls-rprx-vision";
constexpr std::size_t kHeaderSize = 5;  // command, content length, padding length
constexpr std::size_t kMaxBlock = 8192;
// A block's content starts at byte 21 at the earliest (UUID and header).
constexpr std::size_t kMinSplit = 21;
constexpr std::size_t kFallbackSplit = 4096;
constexpr std::size_t kLongPaddingFloor = 900;
constexpr std::uint32_t kLongPaddingSpread = 500, kShortPaddingSpread = 256;

unsigned byteAt(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

using bytes::put16;
using bytes::u16At;

// Only inner application data, in whole records: the handshake is over and
// the padding has done its job.
bool wholeApplicationRecords(std::string_view d) {
  if (d.empty()) return false;
  std::size_t i = 0;
  while (i < d.size()) {
    if (d.size() - i < 5 || byteAt(d, i) != 0x17 || byteAt(d, i + 1) != 0x03 || byteAt(d, i + 2) != 0x03) return false;
    i += 5 + u16At(d, i + 3);
  }
  return i == d.size();
}

std::uint32_t systemRandom(std::uint32_t bound) {
  std::uint32_t v = 0;
  crypto::randomFill(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return v % bound;
}

}  // namespace

std::string visionRequest(std::string_view uuid16, VisionRequestCommand command, std::string_view host,
                          std::uint16_t port) {
  std::string out(1, '\0');
  out.append(uuid16);
  // The addons are one protobuf field: 1 (flow), length-delimited.
  out.push_back(static_cast<char>(2 + kFlow.size()));
  out.push_back(0x0A);
  out.push_back(static_cast<char>(kFlow.size()));
  out.append(kFlow);
  out.push_back(static_cast<char>(command));
  if (command == VisionRequestCommand::tcp) out += encodePortAddress(host, port);
  return out;
}

void VisionFilter::inspect(std::string_view d) {
  if (!filtering() || d.empty()) return;
  if (remaining_ > 0) --remaining_;
  if (collecting_) {
    hello_.append(d.substr(0, helloSize_ - hello_.size()));
    examineServerHello();
    return;
  }
  if (d.size() < 6 || byteAt(d, 0) != 0x16 || byteAt(d, 1) != 0x03) return;
  if (byteAt(d, 5) == 0x01) {
    tls_ = true;
  } else if (byteAt(d, 5) == 0x02 && byteAt(d, 2) == 0x03) {
    tls_ = tls12OrAbove_ = true;
    collecting_ = true;
    helloSize_ = 5 + u16At(d, 3);
    hello_.assign(d.substr(0, helloSize_));
    examineServerHello();
  }
}

// The version is in supported_versions, anywhere among the extensions; the
// suite follows the session id. Decided once both are known or the record is
// complete, whichever comes first.
void VisionFilter::examineServerHello() {
  static constexpr char kTls13[] = {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04};
  bool found = hello_.find(std::string_view(kTls13, sizeof kTls13)) != std::string::npos;
  std::size_t suite = 0;
  bool suiteKnown = false;
  if (hello_.size() > 43) {
    std::size_t at = 44 + byteAt(hello_, 43);
    if (hello_.size() >= at + 2) {
      suite = u16At(hello_, at);
      suiteKnown = true;
    }
  }
  if (!(found && suiteKnown) && hello_.size() < helloSize_) return;
  tls13_ = found;
  directAllowed_ = found && suiteKnown && suite >= 0x1301 && suite <= 0x1304;
  collecting_ = false;
  concluded_ = true;
  std::string().swap(hello_);
}

VisionWriter::VisionWriter(std::string_view uuid16, VisionFilter& filter, Random random)
    : uuid_(uuid16), filter_(filter), random_(random ? std::move(random) : Random(systemRandom)) {}

std::string VisionWriter::pad(std::string_view data) {
  if (end_ != VisionEnd::none) return std::string(data);
  filter_.inspect(data);

  std::uint8_t command = 0;
  if (filter_.tls() && wholeApplicationRecords(data)) {
    command = static_cast<std::uint8_t>(filter_.directAllowed() ? VisionEnd::direct : VisionEnd::plain);
  } else if (!filter_.tls12OrAbove() && filter_.remaining() <= 1) {
    command = static_cast<std::uint8_t>(VisionEnd::plain);
  }

  std::string out;
  std::string_view rest = data;
  // A long write goes out as several blocks, cut where an inner record
  // starts when one does at a usable place, so that block sizes follow
  // record sizes.
  while (rest.size() > kVisionMaxContent) {
    std::string_view window = rest.substr(0, kMaxBlock);
    std::size_t at = window.rfind("\x17\x03\x03");
    if (at == std::string_view::npos || at < kMinSplit || at > kVisionMaxContent) at = kFallbackSplit;
    block(out, rest.substr(0, at), 0);
    rest.remove_prefix(at);
  }
  block(out, rest, command);
  end_ = static_cast<VisionEnd>(command);
  return out;
}

void VisionWriter::block(std::string& out, std::string_view content, std::uint8_t command) {
  bool firstBlock = first_;
  if (first_) {
    out += uuid_;
    first_ = false;
  }
  // Handshake records are small and telling: lift them to a size a
  // ciphertext of anything could have.
  bool longPadding = filter_.tls() || (firstBlock && content.empty());
  std::size_t padding;
  if (longPadding && content.size() < kLongPaddingFloor) {
    padding = random_(kLongPaddingSpread) + kLongPaddingFloor - content.size();
  } else {
    padding = random_(kShortPaddingSpread);
  }
  padding = std::min(padding, kVisionMaxContent - content.size());
  out.push_back(static_cast<char>(command));
  put16(out, content.size());
  put16(out, padding);
  out.append(content);
  out.append(padding, '\0');
}

VisionReader::VisionReader(std::string_view uuid16, VisionFilter& filter) : uuid_(uuid16), filter_(filter) {}

Parse VisionReader::feed(std::string_view in, std::string& out, std::size_t& used) {
  std::size_t passedFrom = std::string::npos;  // where bytes after the padding start in `out`
  Parse result = Parse::ok;
  std::size_t i = 0;
  bool switched = false;

  // A block may end without a byte of input left (empty content and
  // padding): settle it at once, or a switch to direct copy would be noticed
  // only with the next, already raw, bytes.
  auto settle = [&] {
    if (stage_ == Stage::content && contentLeft_ == 0) stage_ = Stage::padding;
    if (stage_ != Stage::padding || paddingLeft_ != 0) return;
    if (!blockContent_.empty()) filter_.inspect(blockContent_);
    blockContent_.clear();
    stage_ = Stage::header;
    if (command_ != 0) end_ = static_cast<VisionEnd>(command_);
    switched = end_ == VisionEnd::direct;
  };

  while (i < in.size() && !switched) {
    if (end_ != VisionEnd::none) {
      passedFrom = std::min(passedFrom, out.size());
      out.append(in.substr(i));
      i = in.size();
      break;
    }
    switch (stage_) {
      case Stage::uuid:
        // Decided at the first byte that differs from our id: the peer does
        // not pad, and what came so far is already content.
        while (i < in.size() && held_.size() < uuid_.size() && in[i] == uuid_[held_.size()]) held_.push_back(in[i++]);
        if (held_.size() == uuid_.size()) {
          held_.clear();
          stage_ = Stage::header;
        } else if (i < in.size()) {
          passedFrom = out.size();
          out += held_;
          held_.clear();
          end_ = VisionEnd::plain;
        }
        break;
      case Stage::header: {
        std::size_t n = std::min(kHeaderSize - held_.size(), in.size() - i);
        held_.append(in.substr(i, n));
        i += n;
        if (held_.size() < kHeaderSize) break;
        command_ = static_cast<std::uint8_t>(held_[0]);
        contentLeft_ = u16At(held_, 1);
        paddingLeft_ = u16At(held_, 3);
        held_.clear();
        if (command_ > static_cast<std::uint8_t>(VisionEnd::direct)) {
          stage_ = Stage::broken;
          break;
        }
        stage_ = Stage::content;
        settle();
        break;
      }
      case Stage::content: {
        std::size_t n = std::min(contentLeft_, in.size() - i);
        out.append(in.substr(i, n));
        if (filter_.filtering()) blockContent_.append(in.substr(i, n));
        i += n;
        contentLeft_ -= n;
        settle();
        break;
      }
      case Stage::padding: {
        std::size_t n = std::min(paddingLeft_, in.size() - i);
        i += n;
        paddingLeft_ -= n;
        settle();
        break;
      }
      case Stage::broken:
        break;
    }
    if (stage_ == Stage::broken) {
      result = Parse::bad;
      break;
    }
  }
  used = i;
  if (passedFrom < out.size()) filter_.inspect(std::string_view(out).substr(passedFrom));
  return result;
}

Parse VisionReader::finish(std::string& out) {
  if (end_ != VisionEnd::none) return Parse::ok;
  if (stage_ == Stage::uuid) {
    if (held_.empty()) return Parse::ok;  // nothing arrived at all
    out += held_;
    held_.clear();
    end_ = VisionEnd::plain;
    return Parse::ok;
  }
  return stage_ == Stage::header && held_.empty() ? Parse::ok : Parse::bad;
}

}  // namespace korvid::engine::proto
