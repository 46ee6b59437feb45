/*
 * Supplies the fixtures that service tests talk to: scratch directories, a line-based daemon on a
 * local socket, an HTTP server and a throwaway certificate authority. Both servers run on the
 * caller's event loop, so they answer only while a test is inside run(), spin() or another loop.
 * Each records a request before asking its callback for the answer, then sends, delays or holds
 * that answer. Held answers queue up until the test releases them, which lets it fix the order of
 * events without timing.
 */
#include "test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QSslSocket>
#include <QTcpSocket>
#include <QPointer>
#include <QTimer>

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

namespace korvid::test {

namespace fs = std::filesystem;

void spin(int ms) {
  // processEvents returns once nothing is pending, so this polls until the deadline. A slow
  // handler can make it run over.
  QDeadlineTimer deadline(ms);
  while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

TempDir::TempDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The process id keeps parallel runs apart and the test name keeps tests apart. Two instances
  // within one test would share a path.
  path = fs::temp_directory_path() /
         ("korvid-svc-" + std::to_string(::getpid()) + "-" + (info ? info->name() : "x"));
  // Clears what an earlier process with the same id may have left.
  fs::remove_all(path);
  fs::create_directories(path);
}
TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which matters in a destructor.
  fs::remove_all(path, ec);
}

FakeDaemon::FakeDaemon(std::string path, std::function<Answer(const QByteArray&)> reply)
    : path_(std::move(path)), reply_(std::move(reply)) {
  // A socket file left by an earlier run would make listen fail.
  QLocalServer::removeServer(QString::fromStdString(path_));
  if (!server_.listen(QString::fromStdString(path_))) throw std::runtime_error("listen " + path_);
  QObject::connect(&server_, &QLocalServer::newConnection, this, [this] {
    // One signal may stand for several waiting connections, so the queue is drained.
    while (QLocalSocket* s = server_.nextPendingConnection()) {
      ++connections;
      // One buffer per connection, kept alive by the readyRead handler that captures it.
      auto buffer = std::make_shared<QByteArray>();
      QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      QObject::connect(s, &QLocalSocket::readyRead, s, [this, s, buffer] {
        *buffer += s->readAll();
        int nl = buffer->indexOf('\n');
        // A line can arrive in pieces: "pi" and then "ng\n" gives nothing on the first signal and
        // the request "ping" on the second.
        if (nl < 0) return;
        QByteArray line = buffer->left(nl);
        buffer->remove(0, nl + 1);
        requests.push_back(line);
        Answer a = reply_(line);
        // A delayed or held answer may come due after the client has left and its socket was
        // deleted. The guard then turns the send into a no-op.
        QPointer<QLocalSocket> guard(s);
        auto send = [guard, a] {
          if (!guard) return;
          if (!a.bytes.isEmpty()) guard->write(a.bytes);
          // Disconnecting waits for pending bytes, so the answer still goes out whole.
          if (a.close) guard->disconnectFromServer();
        };
        if (a.delayMs == kHeld) {
          held_.push_back(send);
        } else if (a.delayMs > 0) {
          // With the socket as context, the timer's call is dropped if the socket is deleted
          // first.
          QTimer::singleShot(a.delayMs, s, send);
        } else {
          send();
        }
      });
    }
  });
}

void FakeDaemon::releaseHeld() {
  // Taken out before sending, so the loop never walks a list that new requests can append to.
  auto held = std::move(held_);
  held_.clear();
  for (auto& send : held) send();
}

FakeDaemon::~FakeDaemon() {
  server_.close();
  std::error_code ec;
  fs::remove(path_, ec);
}

QSslConfiguration TestPki::clientConfig() const {
  QSslConfiguration c = QSslConfiguration::defaultConfiguration();
  // Replaces the system's authorities, so certificates signed by anyone else are rejected.
  c.setCaCertificates({ca});
  return c;
}

const TestPki& testPki() {
  // Built on first use and then shared. If the build throws, the static stays uninitialised and
  // the next call tries again.
  static TestPki pki = [] {
    fs::path dir = fs::temp_directory_path() / ("korvid-svc-pki-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto openssl = [&](QStringList args) {
      QProcess p;
      p.setWorkingDirectory(QString::fromStdString(dir.string()));
      p.start("openssl", args);
      // The wait also fails when openssl cannot be started, so a missing program ends up here too.
      if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        throw std::runtime_error("openssl failed: " + p.readAllStandardError().toStdString());
      }
    };
    // Order matters: the authority comes first, then the server's key and signing request, then
    // the signature that needs both. The keys are left unencrypted so they can be loaded without a
    // passphrase.
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=Korvid Test CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "srv.key",
             "-out", "srv.csr", "-subj", "/CN=localhost"});
    // Signing a request does not carry over its extensions by default, so the host names are
    // passed in a separate file.
    QFile ext(QString::fromStdString((dir / "ext.cnf").string()));
    ext.open(QIODevice::WriteOnly);
    ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    ext.close();
    openssl({"x509", "-req", "-in", "srv.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-out",
             "srv.crt", "-days", "2", "-extfile", "ext.cnf"});
    auto read = [&](const char* name) {
      QFile f(QString::fromStdString((dir / name).string()));
      f.open(QIODevice::ReadOnly);
      return f.readAll();
    };
    TestPki p;
    p.ca = QSslCertificate(read("ca.crt"));
    p.cert = QSslCertificate(read("srv.crt"));
    p.key = QSslKey(read("srv.key"), QSsl::Ec);
    // Everything needed is in memory by now, so the key files can go before the validity check.
    fs::remove_all(dir);
    if (p.ca.isNull() || p.cert.isNull() || p.key.isNull()) throw std::runtime_error("bad test PKI");
    return p;
  }();
  return pki;
}

QByteArray SeenRequest::header(const QByteArray& name) const {
  // The first match wins when a header is repeated.
  for (const auto& [n, v] : headers) {
    if (n.toLower() == name.toLower()) return v;
  }
  return {};
}

// Tells a header sent with an empty value from one not sent, which header() cannot.
bool SeenRequest::has(const QByteArray& name) const {
  for (const auto& [n, v] : headers) {
    if (n.toLower() == name.toLower()) return true;
  }
  return false;
}

Reply Reply::make(int status, std::vector<std::pair<QByteArray, QByteArray>> headers, QByteArray body) {
  QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " X\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  // The length counts bytes: for the body "hi" this adds "content-length: 2". Both headers follow
  // the caller's own.
  out += "content-length: " + QByteArray::number(body.size()) + "\r\nconnection: close\r\n\r\n";
  out += body;
  return Reply{out};
}

TestServer::TestServer(Handler handler, bool tls) : handler_(std::move(handler)), tls_(tls) {
  // Port 0 lets the system pick a free one, which url() then reads back.
  if (!server_.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("listen");
}

QUrl TestServer::url(const QString& path) const {
  // Uses the name "localhost" because the test certificate covers it.
  return QUrl(QString("%1://localhost:%2%3").arg(tls_ ? "https" : "http").arg(port()).arg(path));
}

void TestServer::serve(qintptr fd) {
  QTcpSocket* s = nullptr;
  if (tls_) {
    auto* ssl = new QSslSocket(this);
    ssl->setSocketDescriptor(fd);
    ssl->setLocalCertificate(testPki().cert);
    ssl->setPrivateKey(testPki().key);
    // The client is not asked for a certificate.
    ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
    s = ssl;
  } else {
    s = new QTcpSocket(this);
    s->setSocketDescriptor(fd);
  }
  auto buffer = std::make_shared<QByteArray>();
  auto done = std::make_shared<bool>(false);
  QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
  auto onData = [this, s, buffer, done] {
    // Only one request is served per connection. Later bytes are read and dropped.
    if (*done) {
      s->readAll();
      return;
    }
    *buffer += s->readAll();
    int end = buffer->indexOf("\r\n\r\n");
    if (end < 0) return;
    SeenRequest req;
    // Splitting at the line feed leaves a carriage return on each line, which trimmed() removes.
    QList<QByteArray> lines = buffer->left(end).split('\n');
    QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    req.method = first.value(0);
    req.target = first.value(1);
    qsizetype length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
      QByteArray line = lines[i].trimmed();
      // Only the first colon separates, so "host: localhost:80" keeps its port in the value.
      int colon = line.indexOf(':');
      if (colon < 0) continue;
      QByteArray name = line.left(colon), value = line.mid(colon + 1).trimmed();
      if (name.toLower() == "content-length") length = value.toLongLong();
      req.headers.emplace_back(name, value);
    }
    // Waits for the whole body. With the head ending at 40 and a length of 5, nothing happens
    // before 49 bytes are in, 4 of them the blank-line separator.
    if (buffer->size() < end + 4 + length) return;
    req.body = buffer->mid(end + 4, length);
    *done = true;
    seen.push_back(req);
    Reply r = handler_(req);
    // The request is recorded but the connection stays open and silent, so the client has to give
    // up by itself.
    if (r.stall == Reply::Stall::beforeHead) return;
    if (r.stall == Reply::Stall::held) {
      held_.emplace_back(s, r.bytes);
      return;
    }
    if (r.stall == Reply::Stall::afterHead) {
      int headEnd = r.bytes.indexOf("\r\n\r\n");
      // The connection is left open after this, so a longer body stops midway without an end.
      s->write(r.bytes.left(headEnd + 4 + 10));  // the head and a few body bytes
      return;
    }
    s->write(r.bytes);
    s->disconnectFromHost();
  };
  QObject::connect(s, &QTcpSocket::readyRead, s, onData);
  // Started last, once the handlers are connected. When stalled, the client's opening handshake
  // message gets no reply.
  if (auto* ssl = qobject_cast<QSslSocket*>(s); ssl && !stallHandshake) ssl->startServerEncryption();
}

void TestServer::release() {
  auto held = std::move(held_);
  held_.clear();
  for (auto& [socket, bytes] : held) {
    // The client may have gone while its reply was held, which leaves the pointer null.
    if (!socket) continue;
    socket->write(bytes);
    socket->disconnectFromHost();
  }
}

}  // namespace korvid::test
