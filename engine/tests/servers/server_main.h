#pragma once

// What the test servers' programs share: reading a certificate or key file,
// and waiting for the signal that ends them.

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

namespace test_server {

/// The whole file at `path`; false when it cannot be read or is empty.
inline bool readFile(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return !out.empty();
}

/// Blocks SIGTERM and SIGINT in this thread. Called before a server starts
/// its threads, they inherit the mask and waitForStop is the only taker.
inline sigset_t blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  return set;
}

/// Returns once SIGTERM or SIGINT arrives (blocked by blockStopSignals).
inline void waitForStop(const sigset_t& set) {
  int sig = 0;
  sigwait(&set, &sig);
}

}  // namespace test_server
