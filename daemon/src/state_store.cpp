#include "korvid/daemon/state_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "korvid/common/ip.h"
#include "korvid/daemon/json_tree.h"

namespace korvid::daemon {

namespace {

Error fileError(const std::string& path, const std::string& what, int err) {
  return Error{what + " " + path + ": " + errnoText(err)};
}

// The directory itself and every missing parent, owner-only. An existing one that others may
// list or write to is narrowed to 0700 (systemd makes a state directory 0755 unless told
// otherwise); one they may only pass through (0711) is left so, since the system-wide
// service's directory holds the per-user instances' below it.
Result<void> makePrivateDir(const std::string& dir) {
  for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    std::string part = dir.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(fileError(part, "mkdir", errno));
    if (slash == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(fileError(dir, "stat", errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fileError(dir, "mkdir", ENOTDIR));
  if ((st.st_mode & 066) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(fileError(dir, "chmod", errno));
  }
  return {};
}

const JsonValue* member(const JsonValue& object, std::string_view key, JsonValue::Kind kind) {
  const JsonValue* v = object.find(key);
  return v && v->kind == kind ? v : nullptr;
}

}  // namespace

Result<void> StateStore::write(const char* name, const std::string& text) {
  if (dir_.empty()) return {};
  if (auto ok = makePrivateDir(dir_); !ok) return ok;
  const std::string path = dir_ + "/" + name;
  const std::string temp = path + ".new";
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(fileError(temp, "open", errno));
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(fileError(temp, "write", err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // On disk before the rename, so that a power cut leaves the old file or the new one,
  // never an empty one.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(fileError(temp, "write", err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(fileError(path, "rename", err));
  }
  if (int d = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    (void)::fsync(d);
    ::close(d);
  }
  return {};
}

Result<std::optional<std::string>> StateStore::read(const char* name) const {
  if (dir_.empty()) return std::optional<std::string>();
  const std::string path = dir_ + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(fileError(path, "open", errno));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(fileError(path, "read", err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // A saved request is at most one control line long.
    if (text.size() > 8 * 1024 * 1024) {
      ::close(fd);
      return std::unexpected(Error{"read " + path + ": too large"});
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

void StateStore::drop(const char* name) {
  if (dir_.empty()) return;
  ::unlink((dir_ + "/" + name).c_str());
}

Result<void> StateStore::saveStart(const SavedStart& start) {
  std::string text = "{\"sock\":";
  appendJsonString(text, start.sock);
  text += ",\"config\":";
  appendJsonString(text, start.config);
  text += ",\"bypass\":[";
  for (std::size_t i = 0; i < start.bypass.size(); ++i) {
    if (i) text += ',';
    appendJsonString(text, start.bypass[i]);
  }
  text += "]}\n";
  return write(kStartFile, text);
}

Loaded<SavedStart> StateStore::loadStart() const {
  auto text = read(kStartFile);
  if (!text) return text.error();
  if (!*text) return std::monostate{};
  const std::string bad = "read " + dir_ + "/" + kStartFile + ": not a saved tunnel";
  // The parser's own message would quote the file, and the file holds secrets.
  auto parsed = parseJson(**text, JsonTrailing::rejected);
  if (!parsed || !parsed->isObject()) return Error{bad};
  const JsonValue* sock = member(*parsed, "sock", JsonValue::Kind::string);
  const JsonValue* config = member(*parsed, "config", JsonValue::Kind::string);
  const JsonValue* bypass = member(*parsed, "bypass", JsonValue::Kind::array);
  if (!sock || !config || !bypass) return Error{bad};
  SavedStart out{sock->text, config->text, {}};
  for (const auto& item : bypass->items) {
    if (item.kind != JsonValue::Kind::string) return Error{bad};
    out.bypass.push_back(item.text);
  }
  return out;
}

void StateStore::dropStart() {
  drop(kStartFile);
}

Result<void> StateStore::saveLockdown(const LockdownSetting& setting) {
  return write(kLockdownFile, std::string("{\"on\":") + (setting.on ? "true" : "false") +
                                  ",\"allow_lan\":" + (setting.allowLan ? "true" : "false") + "}\n");
}

Loaded<LockdownSetting> StateStore::loadLockdown() const {
  auto text = read(kLockdownFile);
  if (!text) return text.error();
  if (!*text) return std::monostate{};
  auto parsed = parseJson(**text, JsonTrailing::rejected);
  const JsonValue* on = parsed && parsed->isObject() ? member(*parsed, "on", JsonValue::Kind::boolean) : nullptr;
  const JsonValue* lan = on ? member(*parsed, "allow_lan", JsonValue::Kind::boolean) : nullptr;
  if (!lan) return Error{"read " + dir_ + "/" + kLockdownFile + ": not a lockdown setting"};
  return LockdownSetting{on->boolean, lan->boolean};
}

void StateStore::dropLockdown() {
  drop(kLockdownFile);
}

}  // namespace korvid::daemon
