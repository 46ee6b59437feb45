#include "transport/tls13_stream.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "crypto/crypto.h"
#include "proto/tls_record.h"

namespace korvid::engine::transport {

using namespace net;

namespace {

[[noreturn]] void throwProtocol(const Error& e) {
  throw boost::system::system_error(make_error_code(boost::system::errc::protocol_error), e.message);
}

// Room for two relay reads (64 KiB each) beside a record that straddles
// them: a batch larger than one read leaves the next read its records
// without a receive.
constexpr std::size_t kRawBuffer = 128 * 1024 + proto::tls::kRecordHeaderSize + proto::tls::kMaxCiphertext;
// Receives that count as full, how many in a row make a flow steady, the
// batch a steady flow waits for, and how long at most.
constexpr std::size_t kSteadyReceive = 4 * 1024;
constexpr int kSteadyStreak = 8;
constexpr std::size_t kBatch = 128 * 1024;
constexpr auto kBatchWait = std::chrono::milliseconds(1);
// Plaintext sealed per send: four full records.
constexpr std::size_t kSealBatch = 4 * proto::tls::kMaxPlaintext;

}  // namespace

Tls13Stream::Tls13Stream(tcp::socket s, std::unique_ptr<proto::tls::Client> client, std::string early,
                         bool recordAtATime)
    : s_(std::move(s)),
      client_(std::move(client)),
      app_(std::move(early)),
      recordAtATime_(recordAtATime),
      batchTimer_(s_.get_executor()) {
  // What the handshake read past its last record is the bulk reader's to
  // open; one record at a time, the client keeps it.
  if (!recordAtATime_) pendingRaw_ = client_->takeUnprocessed();
}

awaitable<std::size_t> Tls13Stream::read(std::span<char> buf) {
  if (buf.empty()) co_return 0;
  if (appAt_ < app_.size()) {
    const std::size_t n = std::min(buf.size(), app_.size() - appAt_);
    std::memcpy(buf.data(), app_.data() + appAt_, n);
    appAt_ += n;
    co_return n;
  }
  if (recordAtATime_) co_return co_await readOneByOne(buf);
  co_return co_await readBulk(buf);
}

awaitable<void> Tls13Stream::answerKeyUpdate() {
  // Answered through the writers' queue so that records leave in the order
  // their sequence numbers were given; a writer may have sent it meanwhile.
  auto turn = co_await gate_.enter();
  std::string update;
  client_->seal(update, {});
  if (!update.empty()) co_await asio::async_write(s_, asio::buffer(update), asio::use_awaitable);
}

awaitable<std::size_t> Tls13Stream::readOneByOne(std::span<char> buf) {
  std::array<char, 16 * 1024> chunk;
  while (appAt_ == app_.size()) {
    app_.clear();
    appAt_ = 0;
    if (client_->closed()) co_return 0;
    std::string out;
    auto stepped = client_->step(out, app_);
    if (!stepped) throwProtocol(stepped.error());
    // Once our direction has left TLS a record would corrupt the raw bytes;
    // the server's keys are ours to follow, ours are no longer in use.
    if (client_->keyUpdateDue() && !leftTls_) co_await answerKeyUpdate();
    if (*stepped) continue;
    boost::system::error_code ec;
    std::size_t n = co_await s_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    // A peer that closes without close_notify ends the stream all the same.
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw boost::system::system_error(ec);
    client_->feed(std::string_view(chunk.data(), n));
  }
  const std::size_t n = std::min(buf.size(), app_.size() - appAt_);
  std::memcpy(buf.data(), app_.data() + appAt_, n);
  appAt_ += n;
  co_return n;
}

// Servers write small records (a Go server one per 2 KiB buffer), so what a
// record costs besides its AEAD decides the speed: one receive takes in tens
// of them, each opens straight into the caller's buffer, and the caller gets
// them all as one piece.
awaitable<std::size_t> Tls13Stream::readBulk(std::span<char> buf) {
  namespace tls = proto::tls;
  if (!raw_) {
    raw_ = std::make_unique_for_overwrite<char[]>(kRawBuffer);
    if (pendingRaw_.size() > kRawBuffer) throwProtocol(Error{"tls: too much read past the handshake"});
    std::memcpy(raw_.get(), pendingRaw_.data(), pendingRaw_.size());
    rawEnd_ = pendingRaw_.size();
    pendingRaw_ = std::string();
  }
  std::string toServer;  // messages after the handshake send nothing of their own
  for (;;) {
    std::size_t n = 0;
    bool full = false;
    while (!client_->closed() && rawEnd_ - rawAt_ >= tls::kRecordHeaderSize) {
      const auto* h = reinterpret_cast<const std::uint8_t*>(raw_.get() + rawAt_);
      const std::size_t len = (std::size_t(h[3]) << 8) | h[4];
      if (len > tls::kMaxCiphertext) throwProtocol(Error{"tls: record too long"});
      const std::size_t size = tls::kRecordHeaderSize + len;
      if (rawEnd_ - rawAt_ < size) break;
      const std::string_view record(raw_.get() + rawAt_, size);
      const std::size_t most = len > crypto::kTagSize ? len - crypto::kTagSize : 0;
      if (most > buf.size() - n) {
        full = true;
        if (n > 0) break;
        // A caller's buffer smaller than the record: open it where it lies
        // and keep what does not fit.
        char* at = raw_.get() + rawAt_ + tls::kRecordHeaderSize;
        auto opened = client_->openRecord(record, at, toServer);
        if (!opened) throwProtocol(opened.error());
        rawAt_ += size;
        app_.assign(at, *opened);
        appAt_ = std::min(buf.size(), app_.size());
        std::memcpy(buf.data(), app_.data(), appAt_);
        n = appAt_;
        break;
      }
      auto opened = client_->openRecord(record, buf.data() + n, toServer);
      if (!opened) throwProtocol(opened.error());
      n += *opened;
      rawAt_ += size;
    }
    if (client_->keyUpdateDue() && !leftTls_) co_await answerKeyUpdate();
    if (n > 0 || client_->closed()) co_return n;
    if (full) continue;  // an empty record in a small buffer: look again
    // The unfinished record moves to the front, so every receive has room
    // for a relay's worth of records.
    const std::size_t left = rawEnd_ - rawAt_;
    if (rawAt_ > 0 && left > 0) std::memmove(raw_.get(), raw_.get() + rawAt_, left);
    rawAt_ = 0;
    rawEnd_ = left;
    co_await awaitBatch();
    boost::system::error_code ec;
    std::size_t got = co_await s_.async_read_some(asio::buffer(raw_.get() + rawEnd_, kRawBuffer - rawEnd_),
                                                  asio::redirect_error(asio::use_awaitable, ec));
    // A peer that closes without close_notify ends the stream all the same.
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw boost::system::system_error(ec);
    rawEnd_ += got;
    streak_ = got >= kSteadyReceive ? streak_ + 1 : 0;
  }
}

// A reader that keeps up with a fast sender wakes for every few kilobytes,
// and then the wake-ups, not the records, are what the stream costs. While
// receives keep coming back full, the kernel is asked to wake us for a batch
// instead (SO_RCVLOWAT); a batch that does not fill within a moment means the
// flow slowed, and the reader goes back to waking for any byte.
awaitable<void> Tls13Stream::awaitBatch() {
  const bool steady = streak_ >= kSteadyStreak;
  if (steady != batched_) {
    // A quarter of the receive buffer at most: a mark the buffer could not
    // hold twice over would make the kernel clamp the window to it.
    int lowat = 1;
    if (steady) {
      int rcvbuf = 0;
      socklen_t len = sizeof rcvbuf;
      ::getsockopt(s_.native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len);
      lowat = std::clamp(rcvbuf / 4, 1, static_cast<int>(kBatch));
    }
    const bool set = ::setsockopt(s_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat) == 0;
    batched_ = set && lowat > 1;
    lowat_ = lowat;
  }
  if (!batched_) co_return;
  // A batch may be waiting already: its readiness came while we were busy
  // and will not come again.
  int queued = 0;
  if (::ioctl(s_.native_handle(), FIONREAD, &queued) == 0 && queued >= lowat_) co_return;
  boost::system::error_code ec;
  // Named awaits (docs/ARCHITECTURE.md).
  auto ready = s_.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  // Neither wait throws when the other wins: an exception per batch would
  // cost more than the batch saves.
  batchTimer_.expires_after(kBatchWait);
  boost::system::error_code timerEc;
  auto timeUp = batchTimer_.async_wait(asio::redirect_error(asio::use_awaitable, timerEc));
  auto woke = co_await (std::move(ready) || std::move(timeUp));
  if (woke.index() == 1) {
    // The flow slowed: take what there is, and wake for any byte again.
    streak_ = 0;
    const int one = 1;
    ::setsockopt(s_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    batched_ = false;
  }
}

awaitable<void> Tls13Stream::write(std::span<const char> data) {
  auto turn = co_await gate_.enter();
  // Full records, a batch of them per send, sealed into a buffer that
  // outlives the write so no write allocates.
  do {
    const std::size_t n = std::min(data.size(), kSealBatch);
    sealed_.clear();
    client_->seal(sealed_, std::string_view(data.data(), n));
    data = data.subspan(n);
    co_await asio::async_write(s_, asio::buffer(sealed_), asio::use_awaitable);
  } while (!data.empty());
}

std::string Tls13Stream::drainUnopened() {
  if (recordAtATime_) return client_->takeUnprocessed();
  // Bytes past the last record opened may themselves be records: a flow
  // may leave only a stream made record at a time.
  if (rawEnd_ > rawAt_ || !pendingRaw_.empty()) throwProtocol(Error{"tls: bytes past the last record were read ahead"});
  return {};
}

std::string Tls13Stream::drainOpened() {
  std::string out = app_.substr(appAt_);
  app_.clear();
  appAt_ = 0;
  return out;
}

awaitable<void> Tls13Stream::writeRaw(std::span<const char> data) {
  // Set before waiting for the turn, so a read that checks the flag meanwhile starts no key
  // update.
  leftTls_ = true;
  auto turn = co_await gate_.enter();
  co_await asio::async_write(s_, asio::buffer(data.data(), data.size()), asio::use_awaitable);
}

awaitable<void> Tls13Stream::shutdownWrite() {
  auto turn = co_await gate_.enter();
  std::string out;
  client_->closeNotify(out);
  boost::system::error_code ec;
  // A failed send is ignored so that the half-close below still happens; the receiving side stays
  // open.
  co_await asio::async_write(s_, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  s_.shutdown(tcp::socket::shutdown_send, ec);
}

awaitable<Result<std::unique_ptr<Tls13Stream>>> tls13Handshake(tcp::socket sock, proto::tls::ClientOptions options,
                                                               bool recordAtATime, Deadline deadline,
                                                               bool* olderVersion) {
  auto client = std::make_unique<proto::tls::Client>(std::move(options));
  auto first = client->start();
  if (!first) co_return std::unexpected(first.error());
  boost::system::error_code ec;
  co_await asio::async_write(sock, asio::buffer(*first), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(Error{"tls: " + ec.message()});

  std::array<char, 16 * 1024> chunk;
  std::string app;
  while (!client->established()) {
    std::string out;
    auto stepped = client->step(out, app);
    if (!stepped) {
      if (olderVersion) *olderVersion = client->olderVersion();
      co_return std::unexpected(stepped.error());
    }
    if (!out.empty()) {
      co_await asio::async_write(sock, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(Error{"tls: " + ec.message()});
    }
    if (*stepped) continue;
    auto got = co_await (sock.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec)) ||
                         sleepUntil(deadline));
    if (got.index() == 1) co_return std::unexpected(Error{"tls: handshake timed out", true});
    if (ec == asio::error::eof) co_return std::unexpected(Error{"tls: the server closed the connection"});
    if (ec) co_return std::unexpected(Error{"tls: " + ec.message()});
    client->feed(std::string_view(chunk.data(), std::get<0>(got)));
  }
  co_return std::make_unique<Tls13Stream>(std::move(sock), std::move(client), std::move(app), recordAtATime);
}

}  // namespace korvid::engine::transport
