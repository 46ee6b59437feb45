// The update check, the speed test through the active server and the diagnostics report.
#include <gtest/gtest.h>

#include "state_fixture.h"

using namespace korvid::test;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kLinks = {ssLink("10.0.0.1", 8388, "A"), ssLink("10.0.0.2", 8388, "B")};

struct Diagnostics : ServiceStateTest {};

TEST_F(Diagnostics, SpeedTestThroughTheActiveServer) {
  auto& s = start();
  addServers(kLinks);
  s.settings().setSelected("A");
  run(s.diagnostics().runSpeedTest());  // nothing active yet
  EXPECT_TRUE(daemon->of("probe").empty());
  run(s.connection().connect());
  daemon->probes["10.0.0.1"] = {true, 20, 1000, 1048576, ""};
  run(s.diagnostics().runSpeedTest());
  ASSERT_TRUE(s.diagnostics().speedMbps());
  EXPECT_NEAR(*s.diagnostics().speedMbps(), 8.39, 0.01);
  EXPECT_FALSE(s.diagnostics().speedFailed());
  auto probe = daemon->of("probe").back();
  EXPECT_EQ(probe["url"], "https://speed.test/__down?bytes=10485760");
  EXPECT_EQ(probe["timeout_ms"], 30000);
  daemon->probes["10.0.0.1"].bytes = 1048575;
  run(s.diagnostics().runSpeedTest());
  EXPECT_FALSE(s.diagnostics().speedMbps());
  EXPECT_TRUE(s.diagnostics().speedFailed());
}

TEST_F(Diagnostics, UpdateCheck) {
  struct Case {
    const char* own;
    Json document;
    std::optional<std::string> offered;
  };
  const std::vector<Case> cases = {
      {"1.9.9", {{"linux", {{"version", "1.10.0"}}}, {"android", {{"version", "9.0"}}}}, "1.10.0"},
      {"1.10.0", {{"linux", {{"version", "1.10.0"}}}}, std::nullopt},
      {"1.0.4", {{"linux", {{"version", "1.x.5"}}}}, "1.x.5"},
      {"1.0.0", {{"windows", {{"version", "2.0"}}}}, std::nullopt},
      {"1.0.0", {{"linux", "2.0"}}, std::nullopt},
      {"1.0.0", {{"linux", {{"version", 2}}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document.dump());
    state.reset();
    auto& s = start(c.own);
    routes["/app/version.json"] = json(200, c.document);
    run(s.diagnostics().checkUpdate());
    EXPECT_EQ(s.diagnostics().updateVersion(), c.offered);
  }
  // An unreachable service leaves what was known.
  PartAccess::updateVersion(state->diagnostics()) = "3.0";
  routes["/app/version.json"] = json(500, {});
  run(state->diagnostics().checkUpdate());
  EXPECT_EQ(state->diagnostics().updateVersion(), "3.0");
}

TEST_F(Diagnostics, DiagnosticsMeasureWithDownloadsAndSendTheShownReport) {
  auto& s = start();
  s.serverList().setPingMethod(korvid::appstate::PingMethod::tcp);  // ignored here
  addServers({ssLink("10.0.0.1", 8388, "A"), ssLink("10.0.0.2", 8388, std::string(70, 'x'))});
  daemon->probes["10.0.0.1"] = {true, 33, 120, 65536, ""};
  run(s.diagnostics().runDiagnostics());
  EXPECT_TRUE(daemon->of("ping_tcp").empty());
  ASSERT_EQ(s.diagnostics().diagResults().size(), 2u);
  EXPECT_FALSE(s.diagnostics().canSendReport());  // no subscription of the service

  ASSERT_FALSE(run(s.serverList().importLink(QUrl(QString::fromStdString(subUrl("tok%20x"))))));
  // Diagnostics ran before the import; run again for the new list.
  run(s.diagnostics().runDiagnostics());
  ASSERT_TRUE(s.diagnostics().canSendReport());
  const Json report = s.diagnostics().diagReport();
  EXPECT_EQ(report["os"], "linux");
  EXPECT_EQ(report["app"], "1.0.0");
  EXPECT_EQ(report["core"], "1.2.3");
  ASSERT_EQ(report["results"].size(), 3u);
  for (const auto& r : report["results"]) EXPECT_LE(r["profile"].get<std::string>().size(), 60u);

  routes["/api/diag/tok%20x"] = json(200, Json::object());
  EXPECT_EQ(run(s.diagnostics().sendReport()), std::nullopt);
  EXPECT_EQ(Json::parse(last("/api/diag/tok%20x")->body.toStdString()), report);
  routes["/api/diag/tok%20x"] = json(429, {{"error", "Too many reports"}});
  EXPECT_EQ(run(s.diagnostics().sendReport()), "Too many reports");

  // A subscription elsewhere has no token.
  PartAccess::subUrl(s.serverList()) = QUrl("https://other.example/sub/tok");
  EXPECT_FALSE(s.diagnostics().canSendReport());
  EXPECT_EQ(run(s.diagnostics().sendReport()), "no subscription");

  // A daemon that cannot be reached ends the run with its message.
  daemon.reset();
  run(s.diagnostics().runDiagnostics());
  EXPECT_FALSE(s.diagnostics().diagRunning());
  EXPECT_TRUE(s.connection().lastError());
}

}  // namespace
