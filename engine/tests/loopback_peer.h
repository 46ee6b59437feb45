#pragma once

// Servers of the tests' own on loopback: certificates made with the openssl
// command at test time, and a blocking listener (plain TCP or TLS) that hands
// each accepted connection to a handler on its own thread.

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace loopback {

/// True when `tool` is on the PATH.
inline bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

/// Runs a shell command (cut off after 20 s) and returns what it printed,
/// standard error included.
inline std::string runShell(const std::string& cmd) {
  std::string out;
  FILE* pipe = ::popen(("timeout 20 " + cmd + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  std::size_t got = 0;
  while ((got = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, got);
  ::pclose(pipe);
  return out;
}

/// A file's whole contents; empty when it cannot be read.
inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Writes all of `data`; false when the peer is gone.
inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const long put = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (put <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

/// A blocking TCP connection to 127.0.0.1:`port`; -1 when refused.
inline int connectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// A scratch directory with a test CA and leaf certificates it signs.
struct Certs {
  Certs() {
    char tmpl[] = "/tmp/korvid-certs-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Certs() { std::filesystem::remove_all(dir); }
  Certs(const Certs&) = delete;
  Certs& operator=(const Certs&) = delete;

  bool run(const std::string& cmd) const { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

  /// The CA: ca.pem / ca-key.pem.
  bool makeCa() {
    return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " + dir +
               "/ca-key.pem -out " + dir +
               "/ca.pem -subj /CN=korvid-test-ca -addext basicConstraints=critical,CA:TRUE");
  }
  /// A leaf `name`.pem / `name`-key.pem with the given subjectAltName, signed
  /// by the CA.
  bool makeLeaf(const std::string& name, const std::string& san,
                const std::string& key = "ec -pkeyopt ec_paramgen_curve:prime256v1") {
    std::string base = dir + "/" + name;
    std::ofstream(base + ".ext") << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n";
    return run("openssl req -newkey " + key + " -nodes -keyout " + base + "-key.pem -out " + base +
               ".csr -subj /CN=" + name) &&
           run("openssl x509 -req -in " + base + ".csr -CA " + dir + "/ca.pem -CAkey " + dir +
               "/ca-key.pem -CAcreateserial -days 2 -out " + base + ".pem -extfile " + base + ".ext");
  }
  /// A self-signed leaf (no CA): cert.pem / key.pem; `pin` is its SHA-256.
  bool makeSelfSigned(const std::string& san) {
    return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " + dir +
               "/key.pem -out " + dir + "/cert.pem -subj /CN=test.local -addext subjectAltName=" + san) &&
           pinOf(dir + "/cert.pem", pin);
  }
  bool pinOf(const std::string& pem, std::string& out) const {
    std::string cmd =
        "openssl x509 -in " + pem + " -outform der 2>/dev/null | sha256sum | cut -c1-64 > " + dir + "/pin";
    if (std::system(cmd.c_str()) != 0) return false;
    std::ifstream in(dir + "/pin");
    std::getline(in, out);
    return out.size() == 64;
  }
  std::string dir;
  std::string pin;
};

/// One accepted connection, plain or TLS, with blocking reads and writes.
class Conn {
 public:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  /// Up to `n` bytes appended to `out`; false at the end or on an error.
  bool readSome(std::string& out, std::size_t n) {
    std::string buf(n, '\0');
    long got = ssl_ ? SSL_read(ssl_, buf.data(), static_cast<int>(n)) : ::recv(fd_, buf.data(), n, 0);
    if (got <= 0) return false;
    out.append(buf.data(), static_cast<std::size_t>(got));
    return true;
  }
  SSL* ssl() { return ssl_; }
  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      long put = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                      : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (put <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

/// Listens on 127.0.0.1 and serves each connection with `handler` on a
/// thread of its own. With a certificate it speaks TLS first. `receiveBuffer`
/// (when not 0) keeps the kernel from taking much more than the handler reads.
class Server {
 public:
  using Handler = std::function<void(Conn&)>;

  Server(Handler handler, const std::string& certPem = {}, const std::string& keyPem = {}, int receiveBuffer = 0)
      : handler_(std::move(handler)) {
    // OpenSSL writes to a client that may already have hung up.
    ::signal(SIGPIPE, SIG_IGN);
    if (!certPem.empty()) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      if (SSL_CTX_use_certificate_chain_file(ctx_, certPem.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, keyPem.c_str(), SSL_FILETYPE_PEM) != 1) {
        return;
      }
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_, 64) != 0) return;
    socklen_t len = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~Server() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : workers_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  std::uint16_t port = 0;
  /// The TLS context, for a test to narrow groups or suites before the
  /// first connection.
  SSL_CTX* context() { return ctx_; }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      std::lock_guard lock(mutex_);
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    SSL* ssl = nullptr;
    if (ctx_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        return;
      }
    }
    Conn conn(fd, ssl);
    handler_(conn);
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> fds_;  // closed at exit only, so a late shutdown never hits a reused number
  std::vector<std::thread> workers_;
};

}  // namespace loopback
