#include "instance_channel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

namespace korvid::ui {

namespace {

// The directory must be ours and closed to everyone else: a directory another user made (or a
// link planted in its place) would let them read the links we are handed, or answer in our stead.
bool makePrivateDirectory(const QString& dir) {
  const QByteArray path = QFile::encodeName(dir);
  if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0) return false;
  return true;
}

}  // namespace

InstanceChannel::InstanceChannel(QString directory, QObject* parent) : QObject(parent), dir_(std::move(directory)) {
  QObject::connect(&server_, &QLocalServer::newConnection, this, &InstanceChannel::accept);
}

InstanceChannel::~InstanceChannel() {
  server_.close();
}

QString InstanceChannel::defaultDirectory() {
  QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (runtime.isEmpty()) runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  return QDir(runtime).filePath(QStringLiteral("korvidvpn"));
}

QString InstanceChannel::socketPath() const {
  return QDir(dir_).filePath(QStringLiteral("tunnel"));
}

InstanceChannel::Claim InstanceChannel::claim() {
  if (!makePrivateDirectory(dir_)) return Claim::unavailable;
  auto lock = std::make_unique<QLockFile>(QDir(dir_).filePath(QStringLiteral("tunnel.lock")));
  // Held for the life of the process; a lock whose process is gone is taken over.
  lock->setStaleLockTime(0);
  if (!lock->tryLock(0)) {
    return lock->error() == QLockFile::LockFailedError ? Claim::taken : Claim::unavailable;
  }
  lock_ = std::move(lock);
  return Claim::first;
}

bool InstanceChannel::listen() {
  if (!lock_) return false;
  // A socket left by a launch that ended without closing it; the lock says nobody serves it.
  QLocalServer::removeServer(socketPath());
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_.listen(socketPath())) return false;
  return QFile::setPermissions(socketPath(), QFile::ReadOwner | QFile::WriteOwner);
}

void InstanceChannel::setReceiver(std::function<void(const QString&, const QString&)> receiver) {
  receiver_ = std::move(receiver);
  auto pending = std::exchange(pending_, {});
  for (const auto& [method, argument] : pending) receiver_(method, argument);
}

void InstanceChannel::deliver(const QString& method, const QString& argument) {
  if (receiver_) {
    receiver_(method, argument);
  } else {
    pending_.emplace_back(method, argument);
  }
}

void InstanceChannel::accept() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (!socket->canReadLine()) {
        // Nothing that long is a call; the sender gets no answer and nothing is handled.
        if (socket->bytesAvailable() > kMaxMessage) socket->abort();
        return;
      }
      const QByteArray line = socket->readLine(kMaxMessage + 1);
      const QJsonDocument call = QJsonDocument::fromJson(line);
      const QString method = call.object().value(QStringLiteral("method")).toString();
      if (line.size() > kMaxMessage || !call.isObject() || method.isEmpty()) {
        socket->abort();
        return;
      }
      socket->write("{}\n");
      socket->disconnectFromServer();
      deliver(method, call.object().value(QStringLiteral("args")).toString());
    });
  }
}

bool InstanceChannel::send(const QString& directory, const QString& method, const QString& argument, int timeoutMs) {
  const QByteArray message =
      QJsonDocument(QJsonObject{{"method", method}, {"args", argument}}).toJson(QJsonDocument::Compact) + '\n';
  if (message.size() > kMaxMessage) return false;
  const QString path = QDir(directory).filePath(QStringLiteral("tunnel"));
  QDeadlineTimer deadline(timeoutMs);
  while (true) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (socket.waitForConnected(int(std::max<qint64>(deadline.remainingTime(), 1)))) {
      socket.write(message);
      socket.flush();
      QByteArray answer;
      while (!answer.contains('\n') && socket.waitForReadyRead(int(std::max<qint64>(deadline.remainingTime(), 1)))) {
        answer += socket.readAll();
      }
      return answer.startsWith("{}");
    }
    if (deadline.hasExpired()) return false;
    // The first launch holds the lock but may not listen yet.
    QThread::msleep(50);
  }
}

}  // namespace korvid::ui
