/*
 * Finds the program behind a local socket in two steps. The kernel's socket table turns the
 * address and port into an inode, then a walk over the descriptors of the processes in /proc finds
 * who holds that inode. The result is the target of that process's exe link, or an empty string
 * when either step fails.
 */
#include "route/process_lookup.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace korvid::engine::route {

namespace {

// /proc/net/{tcp,udp}[6] print addresses as the raw in-memory words in hex.
std::string procAddress(const IpAddress& addr, std::uint16_t port) {
  char buf[64];
  std::string out;
  int words = addr.family == AF_INET ? 1 : 4;
  for (int w = 0; w < words; ++w) {
    std::uint32_t v;
    std::memcpy(&v, addr.bytes.data() + 4 * w, 4);
    std::snprintf(buf, sizeof buf, "%08X", v);
    out += buf;
  }
  std::snprintf(buf, sizeof buf, ":%04X", port);
  return out + buf;
}

// The inode of the socket whose local end is `want`, or 0.
unsigned long findInode(const std::string& table, const std::string& want) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  // The first row with this local end wins; the remote end is parsed but not compared. A table
  // that cannot be opened yields no rows and so 0.
  while (std::getline(in, line)) {
    char local[80], remote[80];
    unsigned long inode = 0;
    int uid;
    unsigned state;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (std::sscanf(line.c_str(), " %*d: %79s %79s %X %*s %*s %*s %d %*d %lu", local, remote, &state, &uid,
                    &inode) == 5 &&
        want == local) {
      return inode;
    }
  }
  return 0;
}

}  // namespace

std::string processOwning(Network network, const IpAddress& local, std::uint16_t port) {
  const char* base = network == Network::tcp ? "/proc/net/tcp" : "/proc/net/udp";
  std::string want = procAddress(local, port);
  unsigned long inode = findInode(local.family == AF_INET ? base : std::string(base) + "6", want);
  if (inode == 0 && local.family == AF_INET) {
    // A dual-stack socket shows an IPv4 peer as ::ffff:a.b.c.d.
    IpAddress mapped;
    mapped.family = AF_INET6;
    mapped.bytes[10] = mapped.bytes[11] = 0xff;
    std::memcpy(mapped.bytes.data() + 12, local.bytes.data(), 4);
    inode = findInode(std::string(base) + "6", procAddress(mapped, port));
  }
  if (inode == 0) return {};
  std::string target = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (!proc) return {};
  std::string found;
  while (dirent* e = ::readdir(proc)) {
    // Process directories are named by number; other entries of /proc are passed over.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    // The process may have ended or belong to another user, so the search goes on.
    if (!fds) continue;
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char link[128];
      // readlink does not terminate its result, hence the byte held back for the '\0'.
      ssize_t n = ::readlink((fdDir + "/" + f->d_name).c_str(), link, sizeof link - 1);
      if (n <= 0) continue;
      link[n] = '\0';
      if (target == link) {
        char exe[PATH_MAX];
        ssize_t m = ::readlink((std::string("/proc/") + e->d_name + "/exe").c_str(), exe, sizeof exe - 1);
        if (m > 0) {
          exe[m] = '\0';
          found = exe;
          // A program replaced on disk while running reads "(deleted)".
          if (found.ends_with(" (deleted)")) found.resize(found.size() - 10);
        }
        // The other descriptors of this process cannot add anything. If its exe link was
        // unreadable, found is still empty and the outer loop tries further processes, which may
        // share the socket.
        break;
      }
    }
    ::closedir(fds);
    if (!found.empty()) break;
  }
  ::closedir(proc);
  return found;
}

}  // namespace korvid::engine::route
