#pragma once

// CPU time of another process, for the benchmarks that set our client's
// cost beside a peer client's.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace bench {

/// CPU seconds `pid` has used so far, all its threads together (utime and
/// stime of /proc/PID/stat); -1 once it is gone.
inline double cpuSecondsOf(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return -1;
  char buf[1024];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // The command name may hold blanks and parentheses: fields count from the last ')'.
  const char* p = std::strrchr(buf, ')');
  if (!p) return -1;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace bench
