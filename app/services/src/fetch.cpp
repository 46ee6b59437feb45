#include "korvid/appservices/fetch.h"
#include "fetch_detail.h"

#include "http_exchange.h"
#include "korvid/appcore/text.h"

namespace korvid::appservices {

/// GET that follows redirects itself: only https targets (http only when `url` was http), at most
/// `maxRedirects`, and with only "user-agent" of `headers` sent to another origin. Gives the first
/// response that is not a redirect, its head read.
static QCoro::Task<ReplyPtr> getFollowing(QNetworkAccessManager& client, QUrl url,
                                          const appcore::RequestHeaders& headers, const HttpOptions& options,
                                          int maxRedirects = 5);

using appcore::SubError;
using appcore::SubErrorKind;

namespace {

int defaultPort(const QString& scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return -1;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int statusOf(QNetworkReply* reply) {
  return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// Qt merges repeated headers with ", " except Set-Cookie, which it joins with line feeds.
appcore::Headers collectHeaders(QNetworkReply* reply) {
  appcore::Headers headers;
  for (const auto& [name, value] : reply->rawHeaderPairs()) {
    std::string key = appcore::asciiLower(name.toStdString());
    QByteArray v = value;
    if (key == "set-cookie") v.replace('\n', ", ");
    headers.emplace_back(std::move(key), v.toStdString());
  }
  return headers;
}

}  // namespace

bool sameOrigin(const QUrl& a, const QUrl& b) {
  const QString sa = a.scheme().toLower(), sb = b.scheme().toLower();
  return sa == sb && a.host().toLower() == b.host().toLower() && a.port(defaultPort(sa)) == b.port(defaultPort(sb));
}

QCoro::Task<ReplyPtr> getFollowing(QNetworkAccessManager& client, QUrl url, const appcore::RequestHeaders& headers,
                                   const HttpOptions& options, int maxRedirects) {
  QUrl current = url;
  int redirects = 0;
  for (;;) {
    QNetworkRequest request = detail::makeRequest(current, options);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Gzip is decoded by readLimited, so the size limit sees decompressed bytes.
    request.setRawHeader("accept-encoding", "gzip");
    const bool same = sameOrigin(current, url);
    for (const auto& [name, value] : headers) {
      if (same || appcore::asciiLower(name) == "user-agent") {
        request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
      }
    }
    ReplyPtr reply = co_await detail::sendForHead(client, request, "GET", QByteArray(), options.limits, true);
    if (!isRedirect(statusOf(reply.get()))) co_return reply;

    const bool hasLocation = reply->hasRawHeader("location");
    const QByteArray location = reply->rawHeader("location");
    co_await detail::drainBody(reply.get(), options.limits.drain);

    std::optional<QUrl> next;
    if (hasLocation) {
      if (!appcore::isValidUtf8(location.toStdString())) throw HttpFormatError("redirect target is not UTF-8");
      QUrl ref(QString::fromUtf8(location), QUrl::StrictMode);
      if (!ref.isValid()) throw HttpFormatError("bad redirect target: " + ref.errorString().toStdString());
      next = current.resolved(ref);
    }
    const QString scheme = next ? next->scheme().toLower() : QString();
    const bool allowed = scheme == "https" || (scheme == "http" && url.scheme().toLower() == "http");
    if (!next || redirects >= maxRedirects || !allowed) {
      std::string target = next ? next->toString(QUrl::FullyEncoded).toStdString() : "?";
      throw SubError(SubErrorKind::network, "redirect to " + target);
    }
    current = *next;
    ++redirects;
  }
}

QCoro::Task<Fetched> fetchSubscription(QUrl url, appcore::RequestHeaders headers, FetchOptions options) {
  std::optional<SubError> last;
  for (int attempt = 0; attempt < std::max(options.attempts, 1); ++attempt) {
    auto client = detail::makeClient();
    try {
      ReplyPtr reply = co_await getFollowing(*client, url, headers, options.http, options.maxRedirects);
      const int status = statusOf(reply.get());
      if (status == 404) throw SubError(SubErrorKind::notFound);
      auto bytes = co_await readLimited(reply.get(), options.maxBody, options.http.limits.body);
      if (!bytes) throw SubError(SubErrorKind::notJson, "too large");
      std::string body = bytes->toStdString();
      if (!appcore::isValidUtf8(body)) throw HttpFormatError("body is not UTF-8");
      if (status != 200) {
        last = SubError(SubErrorKind::network, "http " + std::to_string(status));
        continue;
      }
      appcore::Headers responseHeaders = collectHeaders(reply.get());
      auto parsed = appcore::parseSubscription(body, responseHeaders);
      if (!parsed) throw parsed.error();
      co_return Fetched{std::move(body), std::move(responseHeaders), std::move(*parsed)};
    } catch (const SubError& e) {
      if (e.kind != SubErrorKind::badJson) throw;
      last = e;
    } catch (const HttpTimeout&) {
      last = SubError(SubErrorKind::network, "timeout");
    } catch (const HttpIoError& e) {
      last = SubError(SubErrorKind::network, e.what());
    } catch (const HttpFormatError& e) {
      last = SubError(SubErrorKind::network, e.what());
    }
    // The client and its connections go at the end of each attempt (scope exit).
  }
  throw *last;
}

}  // namespace korvid::appservices
