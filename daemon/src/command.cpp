#include "korvid/daemon/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace korvid::daemon {

namespace {

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool isExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Looks the program up the way a shell would, but without running one.
Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (isExecutable(name)) return name;
    return std::unexpected(Error{"exec: \"" + name + "\": " + lowerFirst(std::strerror(errno ? errno : ENOENT))});
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty or relative entry would mean the working directory: a root
    // service never runs a program from there.
    if (dir.starts_with('/')) {
      std::string candidate = dir + "/" + name;
      if (isExecutable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(Error{"exec: \"" + name + "\": executable file not found in $PATH"});
}

}  // namespace

Result<void> runFor(std::string_view input, const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  std::string joined;
  for (const auto& a : args) {
    if (!joined.empty()) joined += ' ';
    joined += a;
  }
  auto fail = [&](const std::string& why, const std::string& output) {
    return std::unexpected(Error{joined + ": " + why + ": " + trimSpace(output)});
  };
  if (args.empty()) return fail("exec: no command", "");
  auto program = lookPath(args[0]);
  if (!program) return fail(program.error().message, "");

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return fail(lowerFirst(std::strerror(errno)), "");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return fail(lowerFirst(std::strerror(errno)), "");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  // The daemon blocks its termination signals for its signal watcher; the
  // child must start with the default mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return fail("fork/exec " + *program + ": " + lowerFirst(std::strerror(rc)), "");
  }

  // Feed standard input and collect output together so that neither pipe
  // can fill up and stall the child.
  std::string output;
  std::size_t written = 0;
  int inFd = in[1];
  if (input.empty()) {
    ::close(inFd);
    inFd = -1;
  } else {
    ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  for (;;) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    int n = ::poll(fds, inFd >= 0 ? 2 : 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) continue;
    if (inFd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(inFd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
      if (written >= input.size()) {
        ::close(inFd);
        inFd = -1;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = ::read(out[0], buf, sizeof buf);
      if (r > 0) {
        output.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        break;
      }
    }
  }
  if (inFd >= 0) ::close(inFd);
  ::close(out[0]);
  // Output ends when the program closes it, which need not be its end: wait
  // for the exit itself, within what is left of the time.
  if (!timedOut) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timedOut = true;
        break;
      }
      if (pidfd < 0) break;  // an old kernel: a plain wait below
      pollfd pf{pidfd, POLLIN, 0};
      int n = ::poll(&pf, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
      if (n > 0 || (n < 0 && errno != EINTR)) break;
    }
    if (pidfd >= 0) ::close(pidfd);
  }
  if (timedOut) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    std::string limit = secs > 0 ? std::to_string(secs) + "s" : std::to_string(timeout.count()) + "ms";
    return fail("timed out after " + limit, output);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return fail("exit status " + std::to_string(WEXITSTATUS(status)), output);
  std::string sig = WIFSIGNALED(status) ? lowerFirst(::strsignal(WTERMSIG(status))) : "unknown";
  return fail("signal: " + sig, output);
}

}  // namespace korvid::daemon
