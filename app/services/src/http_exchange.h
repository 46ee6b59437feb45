#pragma once

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QUrl>

#include <memory>

#include "korvid/appservices/http.h"

namespace korvid::appservices::detail {

/// A fresh client: no cookies, no cached connections shared with anyone else.
std::unique_ptr<QNetworkAccessManager> makeClient();

/// A request with the options' TLS configuration and HTTP/1.1.
QNetworkRequest makeRequest(const QUrl& url, const HttpOptions& options);

/// Sends the request and waits for the response head (status and headers). When the client
/// follows redirects itself (`redirectsAreFinal` false), the head of a redirect is not the answer.
/// Throws HttpTimeout when opening or the head takes too long, HttpIoError when the exchange fails.
QCoro::Task<ReplyPtr> sendForHead(QNetworkAccessManager& client, QNetworkRequest request, QByteArray verb,
                                  QByteArray body, HttpLimits limits,
                                  bool redirectsAreFinal);

/// Reads and discards the rest of a body within `timeout`.
QCoro::Task<> drainBody(QNetworkReply* reply, std::chrono::milliseconds timeout);

/// True for the reply errors Qt derives from an HTTP status (the body still arrived whole).
bool isStatusError(QNetworkReply::NetworkError error);

}  // namespace korvid::appservices::detail
