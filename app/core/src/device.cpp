#include "korvid/appcore/device.h"
#include "device_detail.h"

#include <openssl/evp.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "korvid/appcore/text.h"

#ifndef KORVID_APP_VERSION
#define KORVID_APP_VERSION "0.0.0"
#endif

namespace korvid::appcore {

/// The distribution's PRETTY_NAME without double quotes.
static std::optional<std::string> osRelease(const std::filesystem::path& path);

std::string_view appVersion() {
  return KORVID_APP_VERSION;
}

std::string saltedHash(std::string_view text) {
  std::string salted = "qelmarinx:";
  salted.append(text);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(salted.data(), salted.size(), digest, &len, EVP_sha256(), nullptr);
  return toHex(std::string_view(reinterpret_cast<const char*>(digest), len)).substr(0, 32);
}

std::optional<std::string> readTrimmed(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = buf.str();
  if (!isValidUtf8(text)) return std::nullopt;
  return std::string(trim(text));
}

std::optional<std::string> osRelease(const std::filesystem::path& path) {
  auto text = readTrimmed(path);
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string name;
    for (char c : line.substr(12)) {
      if (c != '"') name += c;
    }
    return name;
  }
  return std::nullopt;
}

std::string platformVersion() {
  utsname u{};
  if (uname(&u) != 0) return "Linux";
  return std::string(u.sysname) + " " + u.release + " " + u.version;
}

std::string platformLocaleName() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) return v;
  }
  return "";
}

std::string systemLanguage(std::string_view localeName) {
  return localeName.starts_with("ru") ? "ru" : "en";
}

std::string systemLanguage() {
  return systemLanguage(platformLocaleName());
}

RequestHeaders deviceHeaders(std::string_view appVersion, const std::optional<std::string>& engineVersion,
                             const DeviceFiles& files, const std::optional<std::string>& platform) {
  RequestHeaders h;
  std::string agent = "KorvidVPN/" + std::string(appVersion) + " (linux";
  if (engineVersion) agent += "; " + std::string(kEngineName) + " " + *engineVersion;
  agent += ")";
  h.emplace_back("user-agent", agent);
  h.emplace_back("x-device-os", "linux");
  if (auto id = readTrimmed(files.machineId)) h.emplace_back("x-hwid", saltedHash(*id));
  auto os = osRelease(files.osRelease);
  h.emplace_back("x-ver-os", os ? *os : platform.value_or(platformVersion()));
  h.emplace_back("x-device-model", "PC");
  return h;
}

DeviceSummary deviceSummary(std::string_view appVersion, const DeviceFiles& files,
                            const std::optional<std::string>& platform) {
  auto os = osRelease(files.osRelease);
  return DeviceSummary{std::string(appVersion), "desktop", "linux", os ? *os : platform.value_or(platformVersion())};
}

}  // namespace korvid::appcore
