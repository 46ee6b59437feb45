/*
 * Turns a TCP socket and a TLS client object into a byte stream. The handshake moves bytes between
 * the two until the session is established, then hands both, with any data already opened, to the
 * stream. From there reads empty `app_` and step the client for more, while everything sent takes
 * its turn at `gate_`. When a flow leaves TLS, the opened leftovers are drained and raw bytes go
 * out through the same gate and socket.
 */
#include "transport/tls13_stream.h"

#include <array>
#include <cstring>

namespace korvid::engine::transport {

using namespace net;

namespace {

[[noreturn]] void throwProtocol(const Error& e) {
  throw boost::system::system_error(make_error_code(boost::system::errc::protocol_error), e.message);
}

}  // namespace

Tls13Stream::Tls13Stream(tcp::socket s, std::unique_ptr<proto::tls::Client> client, std::string early)
    : s_(std::move(s)), client_(std::move(client)), app_(std::move(early)) {}

awaitable<std::size_t> Tls13Stream::read(std::span<char> buf) {
  std::array<char, 16 * 1024> chunk;
  while (appAt_ == app_.size()) {
    // Reached only when `app_` has been handed out in full, so clearing loses nothing. `closed()`
    // is asked after that, so data opened before the close still reaches the caller.
    app_.clear();
    appAt_ = 0;
    if (client_->closed()) co_return 0;
    std::string out;
    auto stepped = client_->step(out, app_);
    if (!stepped) throwProtocol(stepped.error());
    // Once our direction has left TLS a record would corrupt the raw bytes;
    // the server's keys are ours to follow, ours are no longer in use.
    if (client_->keyUpdateDue() && !leftTls_) {
      // Answered through the writers' queue so that records leave in the
      // order their sequence numbers were given.
      auto turn = co_await gate_.enter();
      std::string update;
      client_->seal(update, {});
      co_await asio::async_write(s_, asio::buffer(update), asio::use_awaitable);
    }
    // True goes back to look at `app_` and step again; the socket is waited on only after a step
    // returns false.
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

awaitable<void> Tls13Stream::write(std::span<const char> data) {
  auto turn = co_await gate_.enter();
  std::string out;
  // Sealed only once the turn is held: sealing before the wait could let a later record overtake
  // this one.
  client_->seal(out, std::string_view(data.data(), data.size()));
  co_await asio::async_write(s_, asio::buffer(out), asio::use_awaitable);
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
                                                               Deadline deadline) {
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
    if (!stepped) co_return std::unexpected(stepped.error());
    // Sent before the loop condition is tested again, so the output of the step that completes the
    // handshake still goes out.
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
  // `app` may already hold data opened during the last steps; as `early` it is what the first read
  // returns, before the socket is touched.
  co_return std::make_unique<Tls13Stream>(std::move(sock), std::move(client), std::move(app));
}

}  // namespace korvid::engine::transport
