#pragma once

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>

#include "korvid/appstate/connection.h"

namespace korvid::appservices {
class Settings;
}

namespace korvid::appstate {

/// One thing about the tunnel worth telling a user who is not looking at the window.
struct Notice {
  enum class Kind {
    connected,     ///< the tunnel came up through `server`
    disconnected,  ///< the tunnel through `server` went down without being asked to
    failedOver,    ///< `previous` stopped answering; the tunnel now goes through `server`
    stalled,       ///< `server` stopped answering and no other one took over
    serviceGone,   ///< the daemon cannot be reached (while the tunnel ran through `server`, if any)
  };
  Kind kind;
  QString server;
  QString previous;
  bool operator==(const Notice&) const = default;
};

/// Turns the connection's changes into desktop notices, at most one per event. It follows the
/// settled states (off, on, failed) only, so a reconnect for the user's new exclusions or a
/// server picked in the list tells nothing. Operations the user asked for go through `asked`:
/// their own outcome ("disconnected" when they stopped the tunnel) is never told, and a
/// connect's outcome is not told either when the user watched it happen.
class DesktopNotices : public QObject {
  Q_OBJECT

 public:
  using Sink = std::function<void(const Notice&)>;

  /// `settings` says whether notices are wanted at all (read at every notice).
  DesktopNotices(Connection& connection, const appservices::Settings& settings, Sink sink, QObject* parent = nullptr);
  ~DesktopNotices() override;

  /// Starts and runs an operation the user asked for; `watched`: they see its outcome in the
  /// window. The operation starts here, after the notices know it is asked for: part of it may
  /// run before its first wait.
  QCoro::Task<> asked(std::function<QCoro::Task<>()> operation, bool watched);

 private:
  struct Seen {
    ConnStatus status = ConnStatus::off;
    QString server;
    bool stalled = false;
    bool daemonMissing = false;
  };
  Seen now() const;
  void follow();
  void tell(Notice notice, bool ownOutcome);

  Connection& connection_;
  const appservices::Settings& settings_;
  Sink sink_;
  Seen last_;
  // Operations the user asked for that are still running, and how many of them in the window.
  int asking_ = 0;
  int watched_ = 0;
};

}  // namespace korvid::appstate
