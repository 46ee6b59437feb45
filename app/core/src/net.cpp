/*
 * Turns network text into a uniform address/length form, lists running programs from a proc tree,
 * and holds two fixed preset lists. linuxPrograms collects executable names in scan order;
 * runningPrograms sorts them and wraps them into entries. The presets are built on first use and
 * handed out by reference, so callers share one copy.
 */
#include "korvid/appcore/net.h"
#include "net_detail.h"

#include <arpa/inet.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "korvid/appcore/text.h"

namespace korvid::appcore {

std::optional<std::string> normalizeNet(std::string_view input) {
  std::string_view text = trim(input);
  // A zone id such as fe80::1%eth0 names an interface of one machine, so it has no place in a
  // network.
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  auto slash = text.find('/');
  std::string address(text.substr(0, slash));
  int maxLength;
  unsigned char buf[16];
  if (inet_pton(AF_INET, address.c_str(), buf) == 1)
    maxLength = 32;
  else if (inet_pton(AF_INET6, address.c_str(), buf) == 1)
    maxLength = 128;
  else
    return std::nullopt;
  int64_t length = maxLength;
  if (slash != std::string_view::npos) {
    auto parsed = parseInt(text.substr(slash + 1));
    if (!parsed) return std::nullopt;
    length = *parsed;
  }
  if (length < 0 || length > maxLength) return std::nullopt;
  return address + "/" + std::to_string(length);
}

std::vector<std::string> linuxPrograms(const std::filesystem::path& procRoot) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::error_code ec;
  fs::directory_iterator it(procRoot, ec);
  if (ec) return out;
  for (const auto& entry : it) {
    std::string pid = entry.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    fs::path target = fs::read_symlink(entry.path() / "exe", ec);
    if (ec) continue;  // another user's process, or one that has ended
    std::string exe = target.string();
    std::string name = exe.substr(exe.rfind('/') + 1);
    // Linux appends this to the link target once the file is unlinked, as after an update.
    // Removing it before the duplicate check lets old and new processes count as one name.
    static constexpr std::string_view deleted = " (deleted)";
    for (auto pos = name.find(deleted); pos != std::string::npos; pos = name.find(deleted))
      name.erase(pos, deleted.size());
    if (name.empty() || name == "korvidvpn" || name == "korvidd") continue;
    if (seen.insert(name).second) out.push_back(name);
  }
  return out;
}

std::vector<ProgramEntry> runningPrograms(const std::filesystem::path& procRoot) {
  auto names = linuxPrograms(procRoot);
  // Compares lower-cased names; the stable sort keeps names that differ only in case in scan
  // order.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return utf16Less(unicodeLower(a), unicodeLower(b));
  });
  std::vector<ProgramEntry> out;
  out.reserve(names.size());
  for (auto& n : names) out.push_back(ProgramEntry{n, n});
  return out;
}

const std::vector<std::string>& gamesPresetPrograms() {
  static const std::vector<std::string> programs{"steam", "steamwebhelper", "dota2", "sober", "sober_services"};
  return programs;
}

const std::vector<std::string>& gamesPresetNets() {
  static const std::vector<std::string> nets{
      "45.121.184.0/24",  "103.10.124.0/23",  "103.28.54.0/24",   "103.140.28.0/23",  "128.116.0.0/17",
      "141.193.3.0/24",   "146.66.152.0/24",  "146.66.155.0/24",  "155.133.224.0/21", "155.133.236.0/22",
      "155.133.240.0/23", "155.133.244.0/24", "155.133.246.0/24", "155.133.248.0/22", "155.133.252.0/24",
      "155.133.254.0/23", "162.254.192.0/21", "185.25.180.0/24",  "185.25.182.0/23",  "192.69.96.0/22",
      "205.196.6.0/24",   "205.201.62.0/24",  "208.64.200.0/22",  "208.78.164.0/22"};
  return nets;
}

}  // namespace korvid::appcore
