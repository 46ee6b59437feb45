#include <QNetworkAccessManager>

#include "gzip.h"
#include "http_exchange.h"
#include "korvid/appservices/http.h"
#include "korvid/common/scope_exit.h"
#include "wake.h"

namespace korvid::appservices {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void ReplyDeleter::operator()(QNetworkReply* reply) const {
  if (!reply) return;
  if (!reply->isFinished()) reply->abort();
  reply->deleteLater();
}

namespace {

std::chrono::milliseconds leftUntil(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

bool headArrived(QNetworkReply* reply, bool redirectsAreFinal) {
  QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) return false;
  if (redirectsAreFinal) return true;
  int code = status.toInt();
  return !(code == 301 || code == 302 || code == 303 || code == 307 || code == 308);
}

[[noreturn]] void failTransfer(QNetworkReply* reply) {
  throw HttpIoError(reply->errorString().toStdString());
}

}  // namespace

namespace detail {

std::unique_ptr<QNetworkAccessManager> makeClient() {
  auto client = std::make_unique<QNetworkAccessManager>();
  client->setCookieJar(nullptr);
  return client;
}

QNetworkRequest makeRequest(const QUrl& url, const HttpOptions& options) {
  QNetworkRequest request(url);
  if (options.ssl) request.setSslConfiguration(*options.ssl);
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  // The transfer is bounded by our own waits, not by Qt's default timeout.
  request.setTransferTimeout(0);
  return request;
}

bool isStatusError(QNetworkReply::NetworkError error) {
  int code = static_cast<int>(error);
  return (code >= 201 && code <= 299) || code == QNetworkReply::ProtocolInvalidOperationError ||
         (code >= 401 && code <= 499);
}

QCoro::Task<ReplyPtr> sendForHead(QNetworkAccessManager& client, QNetworkRequest request, QByteArray verb,
                                  QByteArray body, HttpLimits limits,
                                  bool redirectsAreFinal) {
  ReplyPtr reply(body.isNull() && verb == "GET" ? client.get(request)
                                                 : client.sendCustomRequest(request, verb, body));
  QNetworkReply* r = reply.get();
  bool sent = false;
  auto sentConn = QObject::connect(r, &QNetworkReply::requestSent, r, [&sent] { sent = true; });
  ScopeExit disconnectSent([&sentConn] { QObject::disconnect(sentConn); });

  // Connecting and sending share one wait: the connection's own limit applies inside it.
  const auto openDeadline = Clock::now() + std::min(limits.open, limits.connect);
  while (!sent && !headArrived(r, redirectsAreFinal) && !r->isFinished()) {
    auto left = leftUntil(openDeadline);
    if (left <= 0ms) throw HttpTimeout();
    detail::Wake wake(left);
    wake.on(r, &QNetworkReply::requestSent).on(r, &QNetworkReply::metaDataChanged).on(r, &QNetworkReply::finished);
    co_await wake.wait();
  }
  const auto headDeadline = Clock::now() + limits.head;
  while (!headArrived(r, redirectsAreFinal) && !r->isFinished()) {
    auto left = leftUntil(headDeadline);
    if (left <= 0ms) throw HttpTimeout();
    detail::Wake wake(left);
    wake.on(r, &QNetworkReply::metaDataChanged).on(r, &QNetworkReply::finished);
    co_await wake.wait();
  }
  if (!headArrived(r, redirectsAreFinal)) {
    // Finished without a usable head: a transfer failure, or a redirect the client gave up on.
    const bool hasStatus = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    if (!hasStatus || (r->error() != QNetworkReply::NoError && !isStatusError(r->error()))) failTransfer(r);
  }
  co_return reply;
}

QCoro::Task<> drainBody(QNetworkReply* reply, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    reply->skip(reply->bytesAvailable());
    if (reply->isFinished()) {
      reply->skip(reply->bytesAvailable());
      if (reply->error() != QNetworkReply::NoError && !isStatusError(reply->error())) failTransfer(reply);
      co_return;
    }
    auto left = leftUntil(deadline);
    if (left <= 0ms) {
      reply->abort();
      throw HttpTimeout();
    }
    detail::Wake wake(left);
    wake.on(reply, &QNetworkReply::readyRead).on(reply, &QNetworkReply::finished);
    co_await wake.wait();
  }
}

}  // namespace detail

QCoro::Task<std::optional<QByteArray>> readLimited(QNetworkReply* reply, qint64 limit,
                                                  std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const bool inflate = reply->request().hasRawHeader("accept-encoding") &&
                       reply->rawHeader("content-encoding").trimmed().toLower() == "gzip";
  std::optional<detail::GzipInflater> inflater;
  if (inflate) inflater.emplace();
  QByteArray body;
  for (;;) {
    if (reply->bytesAvailable() > 0) {
      QByteArray chunk = reply->read(reply->bytesAvailable());
      if (inflater) {
        if (!inflater->feed(chunk, body, limit)) {
          reply->abort();
          throw HttpIoError("bad gzip data");
        }
      } else {
        body += chunk;
      }
      if (body.size() > limit) {
        reply->abort();
        co_return std::nullopt;
      }
      continue;
    }
    if (reply->isFinished()) {
      if (reply->error() != QNetworkReply::NoError && !detail::isStatusError(reply->error())) failTransfer(reply);
      if (inflater && !inflater->finished()) throw HttpIoError("truncated gzip data");
      co_return body;
    }
    auto left = leftUntil(deadline);
    if (left <= 0ms) {
      reply->abort();
      throw HttpTimeout();
    }
    detail::Wake wake(left);
    wake.on(reply, &QNetworkReply::readyRead).on(reply, &QNetworkReply::finished);
    co_await wake.wait();
  }
}

}  // namespace korvid::appservices
