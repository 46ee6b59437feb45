#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

namespace korvid::ui {

/// The channel "korvidvpn/tunnel" between launches of the app by one user. The first launch holds
/// it; a later one (a browser handing over a korvidvpn:// link, a file manager opening one) passes
/// its argument to the first and exits instead of opening a second window.
///
/// It is a local socket, "tunnel", in the user's runtime directory under "korvidvpn" (mode 0700;
/// the socket itself 0600), so only the same user can reach it. One call per connection: a JSON
/// line {"method": …, "args": …}, answered by "{}\n" once taken.
class InstanceChannel : public QObject {
  Q_OBJECT

 public:
  /// Longer calls are refused: a link is a few kilobytes at most.
  static constexpr qint64 kMaxMessage = 64 * 1024;

  enum class Claim {
    first,        ///< this launch holds the channel
    taken,        ///< another running launch holds it
    unavailable,  ///< the directory cannot be made private; run without the channel
  };

  /// `directory` defaults to $XDG_RUNTIME_DIR/korvidvpn.
  explicit InstanceChannel(QString directory = defaultDirectory(), QObject* parent = nullptr);
  ~InstanceChannel() override;

  static QString defaultDirectory();
  QString socketPath() const;

  /// Takes the launch lock; needs no application object, so a later launch can find out before
  /// it creates one.
  Claim claim();
  /// Starts serving (after a `first` claim). False when the socket cannot be made.
  bool listen();
  /// Calls arrive here, in order; those that came before it was set are handed over at once.
  void setReceiver(std::function<void(const QString& method, const QString& argument)> receiver);

  /// One call to the launch that holds the channel; true once it has taken it. The holder may
  /// still be starting, so the socket is tried again until `timeoutMs`.
  static bool send(const QString& directory, const QString& method, const QString& argument, int timeoutMs = 10000);

 private:
  void accept();
  void deliver(const QString& method, const QString& argument);

  QString dir_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer server_;
  std::function<void(const QString&, const QString&)> receiver_;
  std::vector<std::pair<QString, QString>> pending_;
};

}  // namespace korvid::ui
