#pragma once

#include <QByteArray>
#include <QNetworkReply>
#include <QSslConfiguration>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace korvid::appservices {

/// Time limits of one HTTP exchange.
struct HttpLimits {
  std::chrono::milliseconds connect{15000};  ///< TCP connection (and TLS handshake)
  std::chrono::milliseconds open{15000};     ///< until the request has been sent
  std::chrono::milliseconds head{15000};     ///< from the request to the response head
  std::chrono::milliseconds drain{15000};    ///< discarding a redirect's body
  std::chrono::milliseconds body{15000};     ///< reading a whole body
};

/// How the HTTP clients are made. `ssl` replaces the platform's TLS configuration (tests use it
/// to trust a private CA); left empty, certificates are checked against the system store.
struct HttpOptions {
  HttpLimits limits;
  std::optional<QSslConfiguration> ssl;
};

/// A wait ran out.
class HttpTimeout : public std::runtime_error {
 public:
  HttpTimeout() : std::runtime_error("timeout") {}
};

/// The connection, TLS or HTTP framing failed; the text is the platform's.
class HttpIoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Data that could not be read as what it should be (bad UTF-8, a malformed redirect target).
class HttpFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Replies are owned by their manager's thread; they are let go with deleteLater.
struct ReplyDeleter {
  void operator()(QNetworkReply* reply) const;
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

/// Reads the whole body, chunk by chunk, giving nothing as soon as more than `limit` bytes have
/// arrived (the rest is abandoned). A gzip body that the caller asked for explicitly (its request
/// carries "accept-encoding") is inflated as it arrives, so the limit counts decompressed bytes.
/// Throws HttpTimeout when the body takes longer than `timeout`, HttpIoError on a failed transfer.
QCoro::Task<std::optional<QByteArray>> readLimited(QNetworkReply* reply, qint64 limit,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace korvid::appservices
