#pragma once

#include <QNetworkAccessManager>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <string>

#include "korvid/appcore/device.h"
#include "korvid/appcore/subscription.h"
#include "korvid/appservices/http.h"

namespace korvid::appservices {

/// A subscription downloaded and parsed.
struct Fetched {
  std::string body;          ///< the body as UTF-8 text
  appcore::Headers headers;  ///< lower-case names; repeated headers joined with ", "
  appcore::Subscription subscription;
};

/// Limits of a subscription download.
struct FetchOptions {
  HttpOptions http;
  int attempts = 3;
  qint64 maxBody = 4 * 1024 * 1024;
  int maxRedirects = 5;
};

/// Downloads and parses a subscription. Fails with appcore::SubError (kinds notFound, notJson
/// "too large", network with "http <code>", "timeout", "redirect to ..." or the platform's text,
/// and the parse's own kinds); transient failures are tried up to three times.
QCoro::Task<Fetched> fetchSubscription(QUrl url, appcore::RequestHeaders headers, FetchOptions options = {});

}  // namespace korvid::appservices
