#pragma once

#include <QDateTime>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvid/appcore/subscription.h"
#include "korvid/appservices/fetch.h"
#include "korvid/appservices/secrets.h"

namespace korvid::appservices {

/// A subscription read back from the cache.
struct Cached {
  appcore::Subscription subscription;
  QDateTime at;  ///< download time, local
};

/// The four private items: "sub_url", "sub_cache", "session" and "manual_links".
class SubStore {
 public:
  explicit SubStore(std::shared_ptr<Secrets> secrets);

  QCoro::Task<std::optional<QUrl>> url();
  QCoro::Task<> saveUrl(QUrl url);
  /// Nothing when there is no cache or it cannot be read or parsed any more.
  QCoro::Task<std::optional<Cached>> cache();
  QCoro::Task<> saveCache(Fetched fetched, QDateTime at);
  QCoro::Task<std::optional<QString>> session();
  QCoro::Task<> saveSession(std::optional<QString> token);
  /// An empty list when absent or damaged.
  QCoro::Task<std::vector<std::string>> manualLinks();
  QCoro::Task<> saveManualLinks(std::vector<std::string> links);
  /// Forgets the address and the cache; the session and manual links stay.
  QCoro::Task<> clearSubscription();

  Secrets& secrets() const { return *secrets_; }

 private:
  std::shared_ptr<Secrets> secrets_;
};

}  // namespace korvid::appservices
