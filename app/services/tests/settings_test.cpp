/*
 * Checks Settings against real INI files: the defaults of an empty profile, the stored key names
 * and value forms, and the handling of unknown, duplicate and absent values. Tests write through
 * Settings and read the raw QSettings, or plant raw values and read them through Settings, so each
 * direction is checked on its own.
 */
#include <gtest/gtest.h>

#include "korvid/appservices/settings.h"
#include "test_support.h"

using namespace korvid::appservices;
using namespace korvid::test;

namespace {

struct SettingsTest : ::testing::Test {
  TempDir dir;
  // Built from dir, which therefore has to be declared before it.
  QString file = QString::fromStdString((dir.path / "korvidvpn.conf").string());
  // Each call makes a new QSettings object on the same file, which is how a test imitates a
  // restart.
  std::shared_ptr<QSettings> open() { return std::make_shared<QSettings>(file, QSettings::IniFormat); }
};

TEST_F(SettingsTest, FreshProfileDefaults) {
  Settings s(open());
  EXPECT_EQ(s.selected(), "");
  EXPECT_FALSE(s.lastActive());
  EXPECT_TRUE(s.favorites().isEmpty());
  EXPECT_FALSE(s.sortByPing());
  EXPECT_EQ(s.pingMethod(), PingMethod::get);
  EXPECT_FALSE(s.locale());
  EXPECT_EQ(s.themeMode(), ThemeMode::system);
  // Size, first and last entry together catch a truncated or reordered list without repeating it
  // in full.
  EXPECT_EQ(s.excludedApps().size(), 8);
  EXPECT_EQ(s.excludedApps().first(), "ru.sberbankmobile");
  EXPECT_EQ(s.excludedApps().last(), "ru.nspk.mirpay");
  EXPECT_EQ(s.excludedNets().size(), 24);
  EXPECT_EQ(s.excludedNets().first(), "45.121.184.0/24");
  EXPECT_EQ(s.excludedNets().last(), "208.78.164.0/22");
  EXPECT_EQ(s.excludedProcesses(), (QStringList{"steam", "steamwebhelper", "dota2", "sober", "sober_services"}));
}

TEST_F(SettingsTest, ValuesSurviveAReopenUnderTheirKeys) {
  {
    // Confined to this block so that the settings object is destroyed, and its values are written
    // out, before the file is opened again.
    Settings s(open());
    s.setSelected("Berlin");
    s.setLastActive("Amsterdam");
    s.setFavorites({"A", "B", "A"});
    s.setSortByPing(true);
    s.setPingMethod(PingMethod::tcp);
    s.setLocale(QLocale(QLocale::Russian, QLocale::Russia));
    s.setThemeMode(ThemeMode::dark);
    // Stored as an explicit choice, to be told apart from a key that was never set.
    s.setExcludedNets({});
    // The INI format writes a one-item list like a plain string, so this is the case where the
    // list type could get lost.
    s.setExcludedProcesses({"steam"});
    s.setExcludedApps({"b", "a"});
    EXPECT_EQ(s.selected(), "Berlin");  // visible at once, before any save
  }
  auto raw = open();
  // Read past Settings, so a renamed key fails here even if its getter and setter still agree with
  // each other.
  EXPECT_EQ(raw->value("selected").toString(), "Berlin");
  EXPECT_EQ(raw->value("lastActive").toString(), "Amsterdam");
  EXPECT_EQ(raw->value("favorites").toStringList(), (QStringList{"A", "B"}));  // stored once
  EXPECT_EQ(raw->value("ping").toString(), "tcp");
  EXPECT_EQ(raw->value("locale").toString(), "ru");  // language only
  EXPECT_EQ(raw->value("theme").toString(), "dark");
  // For these four only the key's presence is fixed. Their values are checked through Settings
  // below.
  EXPECT_TRUE(raw->contains("sortByPing"));
  EXPECT_TRUE(raw->contains("excludedNets"));
  EXPECT_TRUE(raw->contains("excludedProcesses"));
  EXPECT_TRUE(raw->contains("excludedApps"));

  Settings s(raw);
  EXPECT_EQ(s.favorites(), (QStringList{"A", "B"}));
  EXPECT_TRUE(s.sortByPing());
  EXPECT_EQ(s.pingMethod(), PingMethod::tcp);
  ASSERT_TRUE(s.locale());
  EXPECT_EQ(s.locale()->language(), QLocale::Russian);
  EXPECT_EQ(s.themeMode(), ThemeMode::dark);
  EXPECT_TRUE(s.excludedNets().isEmpty());  // an empty list is not the default
  EXPECT_EQ(s.excludedProcesses(), QStringList{"steam"});
  EXPECT_EQ(s.excludedApps(), (QStringList{"b", "a"}));  // order kept
}

TEST_F(SettingsTest, UnknownNamesFallBackAndDuplicatesCollapse) {
  auto raw = open();
  // Names are matched case-sensitively: "TCP" is not "tcp", so the default "get" applies.
  raw->setValue("ping", "TCP");
  raw->setValue("theme", "purple");
  raw->setValue("favorites", QStringList{"X", "Y", "X"});
  Settings s(raw);
  EXPECT_EQ(s.pingMethod(), PingMethod::get);
  EXPECT_EQ(s.themeMode(), ThemeMode::system);
  // Duplicates planted in the file collapse on reading as well, and the first occurrence keeps its
  // place.
  EXPECT_EQ(s.favorites(), (QStringList{"X", "Y"}));
}

TEST_F(SettingsTest, AbsentRemovesTheKey) {
  Settings s(open());
  s.setLastActive("A");
  s.setLocale(QLocale(QLocale::English));
  s.setLastActive(std::nullopt);
  s.setLocale(std::nullopt);
  EXPECT_FALSE(s.lastActive());
  EXPECT_FALSE(s.locale());
  // The key itself must be gone. An empty value left behind would read as a chosen name.
  EXPECT_FALSE(s.store().contains("lastActive"));
  EXPECT_FALSE(s.store().contains("locale"));
  s.setLastActive("");
  EXPECT_EQ(s.lastActive(), QString(""));  // an empty name is still a value
}

}  // namespace
