#include <gtest/gtest.h>
#include "device_detail.h"
#include "diag_detail.h"
#include "net_detail.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "korvid/appcore/device.h"
#include "korvid/appcore/diag.h"
#include "korvid/appcore/net.h"
#include "korvid/appcore/text.h"
#include "korvid/appcore/update.h"

using namespace korvid::appcore;
using korvid::ProbeResult;
namespace fs = std::filesystem;

namespace {

// A scratch directory removed at the end of the test.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("korvid-core-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path write(const std::string& name, const std::string& text) const {
    std::ofstream(path / name, std::ios::binary) << text;
    return path / name;
  }
};

TEST(NormalizeNet, AcceptsAndRefuses) {
  struct Case {
    const char* input;
    std::optional<std::string> expected;
  } cases[] = {
      {" 10.0.0.1 ", "10.0.0.1/32"},
      {"2001:db8::1", "2001:db8::1/128"},
      {"10.0.0.1/24", "10.0.0.1/24"},
      {"\t155.133.224.0/21\n", "155.133.224.0/21"},
      {"::/0", "::/0"},
      {"10.0.0.1/33", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"10.0.0.1/", std::nullopt},
      {"10.0.0.1/-1", std::nullopt},
      {"2001:db8::/129", std::nullopt},
      {"example.com", std::nullopt},
      {"10.0.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeNet(c.input), c.expected) << c.input;
}

TEST(RunningPrograms, ReadsExeLinksOfProcessDirectories) {
  TempDir proc;
  auto process = [&](const std::string& pid, const std::string& target) {
    fs::create_directories(proc.path / pid);
    fs::create_symlink(target, proc.path / pid / "exe");
  };
  process("1", "/usr/bin/zsh");
  process("20", "/opt/steam/steamwebhelper (deleted)");
  process("21", "/usr/bin/Firefox");
  process("25", "/usr/bin/Äpfel");
  process("26", "/usr/bin/apfel");
  process("22", "/usr/bin/zsh");
  process("23", "/opt/korvidvpn/korvidvpn");
  process("24", "/usr/sbin/korvidd");
  process("self", "/usr/bin/ignored");
  fs::create_directories(proc.path / "30");  // no exe link: another user's process
  proc.write("40", "not a directory");

  auto names = linuxPrograms(proc.path);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Firefox", "apfel", "steamwebhelper", "zsh", "Äpfel"}));
  auto entries = runningPrograms(proc.path);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0], (ProgramEntry{"apfel", "apfel"}));
  EXPECT_EQ(entries[1], (ProgramEntry{"Firefox", "Firefox"})) << "case-insensitive order";
  EXPECT_EQ(entries[2].id, "steamwebhelper");
  EXPECT_EQ(entries[3].id, "zsh");
  EXPECT_EQ(entries[4].id, "Äpfel") << "non-ASCII after ASCII by character code";
  EXPECT_TRUE(linuxPrograms(proc.path / "missing").empty());

  // The real /proc lists this test program itself.
  auto real = linuxPrograms();
  EXPECT_NE(std::find(real.begin(), real.end(), "appcore_tests"), real.end());
}

TEST(Device, HeadersFromMachineFiles) {
  TempDir dir;
  DeviceFiles files{
      dir.write("machine-id", "0123456789abcdef0123456789abcdef\n"),
      dir.write("os-release",
                "NAME=\"Debian\"\n  PRETTY_NAME=\"wrong\"\nPRETTY_NAME=\"Debian GNU/Linux 12 'bookworm'\"\n")};
  auto headers = deviceHeaders("1.4.0", std::string("25.1.1"), files, std::string("Linux 6.1 #1"));
  RequestHeaders expected{{"user-agent", "KorvidVPN/1.4.0 (linux; rook 25.1.1)"},
                          {"x-device-os", "linux"},
                          {"x-hwid", saltedHash("0123456789abcdef0123456789abcdef")},
                          {"x-ver-os", "Debian GNU/Linux 12 'bookworm'"},
                          {"x-device-model", "PC"}};
  EXPECT_EQ(headers, expected);
  EXPECT_EQ(saltedHash("0123456789abcdef0123456789abcdef").size(), 32u);
  // SHA-256("qelmarinx:abc"), first half.
  EXPECT_EQ(saltedHash("abc"), "37d0822bfad67d20aa397587747c7849");

  DeviceFiles missing{dir.path / "none", dir.write("os-release2", "NAME=x\n")};
  auto bare = deviceHeaders("1.4.0", std::nullopt, missing, std::string("Linux 6.1 #1"));
  EXPECT_EQ(bare, (RequestHeaders{{"user-agent", "KorvidVPN/1.4.0 (linux)"},
                                  {"x-device-os", "linux"},
                                  {"x-ver-os", "Linux 6.1 #1"},
                                  {"x-device-model", "PC"}}));
  auto summary = deviceSummary("1.4.0", files);
  EXPECT_EQ(summary.osVersion, "Debian GNU/Linux 12 'bookworm'");
  EXPECT_EQ(summary.network, "desktop");
  EXPECT_FALSE(readTrimmed(dir.path / "none"));
}

TEST(Device, SystemLanguage) {
  EXPECT_EQ(systemLanguage("ru_RU.UTF-8"), "ru");
  EXPECT_EQ(systemLanguage("en_US"), "en");
  EXPECT_EQ(systemLanguage(""), "en");
  EXPECT_EQ(systemLanguage("de_DE.UTF-8"), "en");
}

TEST(Update, IsNewerAndOffer) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {{"1.10.0", "1.9.9", true}, {"1.2", "1.2.0", false}, {"1.2.1", "1.2", true}, {"1.x.5", "1.0.4", true},
               {"1.4.0", "1.4.0", false}, {"0.9", "1.0", false},   {"", "0", false}};
  for (const auto& c : cases) EXPECT_EQ(isNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  EXPECT_EQ(updateOsFor(), "linux");
  EXPECT_EQ(offeredUpdate(Json::parse(R"({"linux":{"version":"1.5.0"}})"), "linux", "1.4.0"), "1.5.0");
  EXPECT_FALSE(offeredUpdate(Json::parse(R"({"linux":{"version":"1.4.0"}})"), "linux", "1.4.0"));
  EXPECT_FALSE(offeredUpdate(Json::parse(R"({"android":{"version":"9.0"}})"), "linux", "1.4.0"));
  EXPECT_FALSE(offeredUpdate(Json::parse(R"({"linux":"1.9"})"), "linux", "1.4.0"));
  EXPECT_FALSE(offeredUpdate(Json::parse(R"({"linux":{"version":2}})"), "linux", "1.4.0"));
}

TEST(Diag, ReportShapeLimitsAndCuts) {
  DiagResults results;
  for (int i = 0; i < 45; ++i)
    results.emplace_back("S" + std::to_string(i), ProbeResult{i % 2 == 0, 80 + i, 200, 65536, i % 2 ? "timeout" : ""});
  std::string longName = "🇩🇪" + std::string(70, 'x');
  results.insert(results.begin(), {longName, ProbeResult{}});
  auto report = buildReport("1.4.0", std::nullopt, std::string(70, 'o'), results);
  EXPECT_EQ(report["results"].size(), 30u);
  EXPECT_EQ(report["results"][1]["profile"], "S0");
  EXPECT_EQ(report["results"][0]["profile"], cutText(longName));
  EXPECT_EQ(report["results"][0]["profile"].get<std::string>(), "🇩🇪" + std::string(58, 'x'))
      << "a flag is two code points";
  EXPECT_EQ(report["results"][2].dump(),
            R"({"profile":"S1","method":"get","ok":false,"ttfb_ms":81,"bytes":65536,"error":"timeout"})");
  std::string head = report.dump();
  EXPECT_TRUE(head.starts_with(R"({"app":"1.4.0","core":"","os":"linux","os_ver":")" + std::string(60, 'o') +
                               R"(","net":"desktop","results":[)"));
  EXPECT_EQ(cutText("😀" + std::string(59, 'a') + "b"), "😀" + std::string(59, 'a'));
}

TEST(Diag, SubToken) {
  const std::string site = "korvid.example";
  EXPECT_EQ(subToken("https://korvid.example/sub/abc123", site), "abc123");
  EXPECT_EQ(subToken("https://WWW.Korvid.example/sub/t%2Bx", site), "t+x");
  EXPECT_FALSE(subToken("https://other.example/sub/abc", site));
  EXPECT_FALSE(subToken("https://evil.korvid.example/sub/abc", site));
  EXPECT_FALSE(subToken("https://korvid.example/sub/", site));
  EXPECT_FALSE(subToken("https://korvid.example/sub/a/b", site));
  EXPECT_FALSE(subToken("https://korvid.example/api/abc", site));
  EXPECT_FALSE(subToken(std::nullopt, site));
}

}  // namespace
