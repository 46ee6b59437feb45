#include "korvid/daemon/server.h"

#include "korvid/common/control_protocol.h"
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "korvid/daemon/command.h"
#include "korvid/daemon/dialer.h"
#include "korvid/daemon/go_quote.h"

namespace korvid::daemon {

// ---- command line --------------------------------------------------------

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

namespace {

std::string usage(const char* program, const Options& defaults) {
  std::string u = std::string("Usage of ") + program + ":\n";
  u += "  -geo string\n    \tdir with geoip.dat and geosite.dat";
  if (!defaults.geo.empty()) u += " (default " + quoteText(defaults.geo) + ")";
  u += "\n  -sock string\n    \tcontrol socket";
  if (!defaults.sock.empty()) u += " (default " + quoteText(defaults.sock) + ")";
  u += "\n";
  return u;
}

}  // namespace

std::variant<Options, int> parseFlags(int argc, char** argv, std::string& err) {
  Options opts;
  const char* runtime = std::getenv("RUNTIME_DIRECTORY");
  opts.sock = cleanPath(std::string(runtime ? runtime : "") + (runtime && *runtime ? "/" : "") + "ctl.sock");
  const Options defaults = opts;
  const char* program = argc > 0 ? argv[0] : "korvidd";
  auto failWith = [&](const std::string& message) {
    err = message + "\n" + usage(program, defaults);
    return 2;
  };
  for (int i = 1; i < argc;) {
    std::string_view s = argv[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failWith("bad flag syntax: " + std::string(s));
    ++i;
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name != "sock" && name != "geo") {
      if (name == "h" || name == "help") {
        err = usage(program, defaults);
        return 0;
      }
      return failWith("flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      if (i >= argc) return failWith("flag needs an argument: -" + std::string(name));
      value = argv[i++];
    }
    (name == "sock" ? opts.sock : opts.geo) = value;
  }
  return opts;
}

// ---- requests ------------------------------------------------------------

Response Server::handle(const Request& req) {
  Response r;
  if (req.Cmd == control::command::start) {
    if (auto ok = tunnel_.start(req.Config, req.Bypass); !ok) {
      r.Error = ok.error();
      return r;
    }
    r.OK = true;
    r.Running = true;
    r.Since = tunnel_.state().since;
  } else if (req.Cmd == control::command::stop) {
    tunnel_.stop();
    r.OK = true;
  } else if (req.Cmd == control::command::status) {
    auto s = tunnel_.state();
    r.OK = true;
    r.Running = s.running;
    r.Since = s.since;
    r.Version = EngineHost::Version();
  } else if (req.Cmd == control::command::stats) {
    // Counters first, under the engine lock alone; then the state lock.
    auto t = engine_.Stats();
    r.OK = true;
    r.Running = tunnel_.state().running;
    r.Up = t.Up;
    r.Down = t.Down;
  } else if (req.Cmd == control::command::probe) {
    r.OK = true;
    r.Probe = EngineHost::Probe(req.Profile, req.PingURL, req.URL, req.Bytes, req.TimeoutMs);
  } else if (req.Cmd == control::command::pingTcp) {
    r.OK = true;
    r.Probe = EngineHost::PingTCP(req.Host, req.Port, req.TimeoutMs);
  } else {
    r.Error = "unknown cmd";
  }
  return r;
}

std::string Server::answer(std::string_view line) {
  auto req = decodeRequest(line);
  if (!req) {
    Response bad;
    bad.Error = "bad request";
    return encodeResponse(bad);
  }
  return encodeResponse(handle(*req));
}

namespace {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void Server::serveConnection(int fd) {
  // A client that connects and then says nothing must not hold a connection
  // thread for ever.
  timeval deadline{static_cast<time_t>(kReadDeadline.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
  std::string buf;
  buf.reserve(64 * 1024);
  std::size_t scanned = 0;  // bytes of `buf` known to hold no line feed
  auto reply = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string out = answer(line);
    out += '\n';
    return writeAll(fd, out);
  };
  char chunk[64 * 1024];
  for (;;) {
    std::size_t start = 0;
    for (;;) {
      auto nl = buf.find('\n', std::max(scanned, start));
      if (nl == std::string::npos) break;
      if (!reply(std::string_view(buf).substr(start, nl - start))) return;
      start = nl + 1;
      scanned = start;
    }
    buf.erase(0, start);
    scanned = buf.size();
    if (buf.size() >= kMaxLine) return;  // the line cannot fit: close without a reply
    ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, kMaxLine - buf.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0 && !buf.empty()) (void)reply(buf);  // a last line without a line feed
      return;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// ---- the program ---------------------------------------------------------

namespace {

void logLine(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp + text + "\n";
  [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
}

constexpr int kReservedDescriptors = 8;

// Serves each accepted connection on a thread of its own. Threads that finish
// a connection wait a while for the next one instead of exiting, so a burst
// of short requests does not pay for a thread start each time.
class ConnectionThreads {
 public:
  explicit ConnectionThreads(Server& server) : server_(server) {
    pthread_attr_init(&attr_);
    pthread_attr_setstacksize(&attr_, kConnectionStack);
    pthread_attr_setdetachstate(&attr_, PTHREAD_CREATE_DETACHED);
  }

  void serve(int fd) {
    std::unique_lock lock(mutex_);
    // At the cap the accept loop waits here and further clients wait in the
    // listen backlog; each connection ends within its read deadline.
    slotFree_.wait(lock, [&] { return busy_ < kMaxConnections; });
    ++busy_;
    if (idle_ > 0) {
      pending_.push_back(fd);
      --idle_;
      ready_.notify_one();
      return;
    }
    lock.unlock();
    auto* start = new std::pair<ConnectionThreads*, int>(this, fd);
    pthread_t thread;
    if (pthread_create(&thread, &attr_, &ConnectionThreads::main, start) != 0) {
      ::close(fd);
      delete start;
      release();
    }
  }

 private:
  static void* main(void* arg) {
    auto* start = static_cast<std::pair<ConnectionThreads*, int>*>(arg);
    ConnectionThreads* self = start->first;
    int fd = start->second;
    delete start;
    for (;;) {
      self->server_.serveConnection(fd);
      ::close(fd);
      self->release();
      std::unique_lock lock(self->mutex_);
      if (self->idle_ >= kMaxIdle) return nullptr;
      ++self->idle_;
      if (!self->ready_.wait_for(lock, kIdleTime, [&] { return !self->pending_.empty(); })) {
        --self->idle_;
        return nullptr;
      }
      fd = self->pending_.front();
      self->pending_.pop_front();
    }
  }

  void release() {
    std::lock_guard lock(mutex_);
    --busy_;
    slotFree_.notify_one();
  }

  static constexpr int kMaxIdle = 16;
  static constexpr int kMaxConnections = 64;
  static constexpr auto kIdleTime = std::chrono::seconds(30);

  Server& server_;
  pthread_attr_t attr_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable slotFree_;
  std::deque<int> pending_;
  int idle_ = 0;
  int busy_ = 0;  // connections being served
};

}  // namespace

int runDaemon(int argc, char** argv) {
  std::string flagText;
  auto parsed = parseFlags(argc, argv, flagText);
  if (auto* code = std::get_if<int>(&parsed)) {
    [[maybe_unused]] auto n = ::write(2, flagText.data(), flagText.size());
    return *code;
  }
  Options opts = std::get<Options>(parsed);
  ::signal(SIGPIPE, SIG_IGN);
  // Every tunnelled connection costs descriptors: take all the system allows.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  // Termination signals are taken by the watcher thread alone.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  EngineHost::SetAssetDir(opts.geo);
  if (auto ok = EngineHost::SetProtector(std::make_shared<MarkProtector>()); !ok) {
    logLine(ok.error());
    return 1;
  }
  if (!tunInUse()) teardownNet(run);

  ::unlink(opts.sock.c_str());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    logLine("listen unix " + opts.sock + ": socket: " + errnoText(errno));
    return 1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (opts.sock.size() >= sizeof addr.sun_path) {
    logLine("listen unix " + opts.sock + ": bind: invalid argument");
    return 1;
  }
  std::memcpy(addr.sun_path, opts.sock.c_str(), opts.sock.size());
  // Created owner-only from the start, so no one can connect in the moment
  // between bind and chmod.
  mode_t oldMask = ::umask(0177);
  int rc = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bindErr = errno;
  ::umask(oldMask);
  if (rc != 0) {
    logLine("listen unix " + opts.sock + ": bind: " + errnoText(bindErr));
    return 1;
  }
  if (::listen(listener, SOMAXCONN) != 0) {
    logLine("listen unix " + opts.sock + ": listen: " + errnoText(errno));
    ::unlink(opts.sock.c_str());
    return 1;
  }
  if (::chmod(opts.sock.c_str(), 0600) != 0) {
    logLine("chmod " + opts.sock + ": " + errnoText(errno));
    ::unlink(opts.sock.c_str());
    return 1;
  }

  static std::atomic<bool> stopping{false};
  std::thread([listener, stopSignals] {
    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    // Unblocks accept(); the main loop then stops the tunnel and exits.
    stopping = true;
    ::shutdown(listener, SHUT_RDWR);
  }).detach();

  // Descriptors kept back for the shutdown: when accepting fails because the
  // process ran out of descriptors, the teardown still needs a few to start
  // ip and nft, or the host's routing would stay pointed at a dead tunnel.
  std::vector<int> reserve;
  for (int i = 0; i < kReservedDescriptors; ++i) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) reserve.push_back(fd);
  }

  auto v = engine::version();
  logLine("korvidd " + std::string(kDaemonVersion) + ", " + std::string(engine::name()) + " " +
          std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch));

  static EngineHost engine;
  static Tunnel tunnel(engine, run);
  static Server server(tunnel, engine);
  static ConnectionThreads threads(server);
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (stopping) break;
      if (err == EINTR || err == ECONNABORTED) continue;
      // Out of descriptors or memory: connections through the tunnel hold
      // them and give them back as they close. The tunnel stays up meanwhile.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      logLine("accept unix " + opts.sock + ": " + errnoText(err));
      break;
    }
    threads.serve(fd);
  }
  ::close(listener);
  for (int fd : reserve) ::close(fd);
  tunnel.stopForGood();
  ::unlink(opts.sock.c_str());
  // Open connections are not waited for. Only a stop signal is a normal end:
  // anything else must be seen (and restarted) by the service manager.
  std::fflush(stderr);
  ::_exit(stopping ? 0 : 1);
}

}  // namespace korvid::daemon
