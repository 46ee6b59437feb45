// The korvidd program: start-up, accept loop, shutdown on SIGINT/SIGTERM.
#include "korvid/daemon/server.h"

#include <fcntl.h>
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
#include <thread>
#include <vector>

#include "connection_threads.h"
#include "korvid/daemon/command.h"
#include "korvid/daemon/dialer.h"
#include "korvid/daemon/log.h"
#include "korvid/daemon/netlink_runner.h"
#include "korvid/daemon/network_watch.h"
#include "korvid/daemon/quote_text.h"
#include "korvid/daemon/state_store.h"

namespace korvid::daemon {

namespace {

constexpr int kReservedDescriptors = 8;

// The lockdown setting goes first, before the control socket exists: a host that boots with
// lockdown on is blocked before anything can leave. Off, a table left behind (a daemon killed
// while its owner turned lockdown off, an old installation) is removed with the rest.
void restoreLockdown(StateStore& store, Tunnel& tunnel, bool cleanUp) {
  LockdownSetting setting;
  auto loaded = store.loadLockdown();
  if (auto* bad = std::get_if<Error>(&loaded)) {
    logLine("lockdown: " + bad->message + " (removed)");
    store.dropLockdown();
  } else if (auto* saved = std::get_if<LockdownSetting>(&loaded)) {
    setting = *saved;
  }
  if (!setting.on && !cleanUp) return;
  if (auto ok = tunnel.restoreLockdown(setting); !ok && setting.on) logLine("lockdown: " + ok.error().message);
}

// Starts the saved tunnel as a client's "start" would. A start that fails (the server's
// address not resolving yet at boot) keeps the file for the next start-up; a file that cannot
// be read is of no use to any.
void resume(StateStore& store, Tunnel& tunnel, const std::string& sock) {
  auto loaded = store.loadStart();
  if (auto* bad = std::get_if<Error>(&loaded)) {
    logLine("resume: " + bad->message + " (removed)");
    store.dropStart();
    return;
  }
  auto* saved = std::get_if<SavedStart>(&loaded);
  if (!saved) return;
  // Saved by a daemon on another socket (one started by hand or by a test, sharing the default
  // directory): not ours to start, and not worth a line in the journal of every start.
  if (saved->sock != sock) return;
  if (auto ok = tunnel.start(saved->config, saved->bypass); !ok) {
    logLine("resume: " + ok.error().message);
    return;
  }
  logLine("resume: tunnel started again");
}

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

  EngineHost::setAssetDir(opts.geo);
  if (auto ok = EngineHost::setProtector(std::make_shared<MarkProtector>()); !ok) {
    logLine(ok.error().message);
    return 1;
  }
  // In-process unless asked otherwise: starting ip and nft a dozen times made
  // most of the time a start and a stop took.
  const NetRunner netRunner = opts.netCommands ? programRunner() : netlinkRunner();
  const bool cleanUp = !tunInUse();
  if (cleanUp) teardownNet(netRunner);
  static StateStore store(opts.state);
  static EngineHost engine;
  static Tunnel tunnel(engine, netRunner, &store, opts.sock);
  static Server server(tunnel, engine);
  static ConnectionThreads threads(server);
  restoreLockdown(store, tunnel, cleanUp);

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
  // process ran out of descriptors, the teardown still needs a few for its
  // netlink sockets (or to start ip and nft), or the host's routing would stay
  // pointed at a dead tunnel.
  std::vector<int> reserve;
  for (int i = 0; i < kReservedDescriptors; ++i) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) reserve.push_back(fd);
  }

  // The engine's notices take the daemon's log line, time stamp included.
  engine::setLogSink([](std::string_view line) { logLine(std::string(line)); });
  auto v = engine::version();
  logLine("korvidd " + std::string(kDaemonVersion) + ", " + std::string(engine::name()) + " " +
          std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch));

  if (opts.resume) resume(store, tunnel, opts.sock);
  // Kept server connections ride the uplink of their time: after a change of
  // network or a sleep they move or go, instead of timing out one by one.
  static NetworkWatch watch([](bool paused) {
    logLine(paused ? "network: awake after a pause" : "network: the uplink changed");
    engine.networkChanged(paused);
  });
  if (auto ok = watch.start(); !ok) logLine("network watch: " + ok.error().message);
  // Connections wait in the listen queue meanwhile: the first "status" already sees the
  // resumed tunnel.
  notifyServiceManager("READY=1");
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
  notifyServiceManager("STOPPING=1");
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
