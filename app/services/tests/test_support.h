#pragma once

#include <QByteArray>
#include <QEventLoop>
#include <QList>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <filesystem>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

namespace korvid::test {

/// Runs a task to its end on a nested event loop and gives its result or rethrows its
/// exception (QCoro::waitFor would never return when the task throws).
template <typename T>
T run(QCoro::Task<T>&& task) {
  QEventLoop loop;
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> result;
  std::exception_ptr error;
  bool done = false;
  auto body = [&]() -> QCoro::Task<> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await task;
      } else {
        result.emplace(co_await task);
      }
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
    loop.quit();
  };
  auto wrapper = body();
  if (!done) loop.exec();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

/// Lets the event loop run for a while (servers and clients share it).
void spin(int ms);

/// A scratch directory removed at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir();
  ~TempDir();
};

/// A daemon stand-in on a real Unix socket: each request line gets what `reply` returns.
class FakeDaemon : public QObject {
 public:
  struct Answer {
    QByteArray bytes;     ///< written as is (include the line feed)
    bool close = true;    ///< close after writing
    int delayMs = 0;      ///< answer this much later; kHeld: when releaseHeld() is called
  };
  static constexpr int kHeld = -1;
  FakeDaemon(std::string path, std::function<Answer(const QByteArray& line)> reply);
  ~FakeDaemon() override;
  const std::string& path() const { return path_; }
  /// Sends the answers held back so far, in the order they were asked for.
  void releaseHeld();
  std::vector<QByteArray> requests;  ///< request lines, without the line feed
  int connections = 0;

 private:
  std::string path_;
  std::function<Answer(const QByteArray&)> reply_;
  QLocalServer server_;
  std::vector<std::function<void()>> held_;
};

/// A CA and a server certificate for "localhost" and 127.0.0.1, made once per test run.
struct TestPki {
  QSslCertificate ca;
  QSslCertificate cert;
  QSslKey key;
  /// A client configuration that trusts only the test CA.
  QSslConfiguration clientConfig() const;
};
const TestPki& testPki();

/// One HTTP request as the test server saw it.
struct SeenRequest {
  QByteArray method, target;
  std::vector<std::pair<QByteArray, QByteArray>> headers;  ///< in the order sent, names as sent
  QByteArray body;
  QByteArray header(const QByteArray& name) const;  ///< case-insensitive; empty when absent
  bool has(const QByteArray& name) const;
};

/// What the server does with one request.
struct Reply {
  /// `held`: written whole once the test calls TestServer::release.
  enum class Stall { none, beforeHead, afterHead, held };
  QByteArray bytes;  ///< the whole response, written as is
  Stall stall = Stall::none;
  /// A complete response with content-length and "connection: close".
  static Reply make(int status, std::vector<std::pair<QByteArray, QByteArray>> headers, QByteArray body);
};

/// A small HTTP/1.1 server on 127.0.0.1, over TLS with the test certificate unless `tls` is false.
/// One request per connection; the connection closes after the response.
class TestServer : public QObject {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;
  explicit TestServer(Handler handler, bool tls = true);
  QUrl url(const QString& path = "/") const;
  quint16 port() const { return server_.serverPort(); }
  std::vector<SeenRequest> seen;
  void setHandler(Handler handler) { handler_ = std::move(handler); }
  bool stallHandshake = false;  ///< accept connections but never start TLS
  /// How many replies are held back (Stall::held).
  size_t held() const { return held_.size(); }
  /// Sends the replies held back so far.
  void release();

 private:
  class Listener : public QTcpServer {
   public:
    explicit Listener(TestServer* owner) : owner_(owner) {}

   protected:
    void incomingConnection(qintptr fd) override { owner_->serve(fd); }

   private:
    TestServer* owner_;
  };
  void serve(qintptr fd);
  Handler handler_;
  std::vector<std::pair<QPointer<QTcpSocket>, QByteArray>> held_;
  bool tls_;
  Listener server_{this};
};

}  // namespace korvid::test
