#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "korvid/appcore/json.h"
#include "korvid/appcore/profile.h"

namespace korvid::appcore {

/// Account status a subscription server reports.
enum class SubStatus { active, expired, devices, unknown };

/// Why a subscription could not be used.
enum class SubErrorKind { notJson, badJson, empty, notFound, network };

std::string_view statusName(SubStatus status);
std::string_view kindName(SubErrorKind kind);

/// A failed fetch or parse. The message is for logs and reports only, never for the screen.
class SubError : public std::exception {
 public:
  explicit SubError(SubErrorKind kind, std::optional<std::string> message = std::nullopt);
  SubErrorKind kind;
  std::optional<std::string> message;
  /// "SubError(kind)" or "SubError(kind: message)".
  std::string text() const;
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

/// Response headers by name; names are matched without regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;

/// Subscription metadata carried in the response headers.
struct SubInfo {
  std::optional<std::string> title;
  int64_t upload = 0;
  int64_t download = 0;
  int64_t total = 0;  ///< 0 means unlimited
  std::optional<std::chrono::sys_seconds> expire;
  std::optional<std::chrono::minutes> updateInterval;
  SubStatus status = SubStatus::unknown;
  std::optional<std::string> supportUrl;
  std::optional<std::string> webPageUrl;
  std::optional<std::string> announce;

  static SubInfo fromHeaders(const Headers& headers);
  /// Announcement lines, decoded, trimmed, without empty ones.
  std::vector<std::string> announceLines() const;
  /// Whole days left, rounded up; nothing when expired or without an end date.
  std::optional<int64_t> daysLeft(std::chrono::system_clock::time_point now) const;
  Json toJson() const;
};

/// A group of servers under the notice that precedes them.
struct Section {
  std::optional<std::string> title;
  std::vector<Profile> servers;
};

/// A parsed subscription: servers and notices in body order, plus its metadata.
struct Subscription {
  std::vector<Profile> profiles;
  SubInfo info;

  std::vector<Profile> servers() const;
  std::vector<std::string> notices() const;
  bool isBlocked() const;
  SubStatus status() const;
  std::vector<Section> sections() const;
};

/// Parses a subscription body (share links, their Base64, or JSON configurations) with its headers.
std::expected<Subscription, SubError> parseSubscription(std::string_view body, const Headers& headers);

/// Renames servers whose names clash, as "Name (2)", "Name (3)", ...; notices keep their names.
std::vector<Profile> uniqueNames(std::vector<Profile> profiles, const std::set<std::string>& taken = {});

}  // namespace korvid::appcore
