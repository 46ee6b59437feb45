/*
 * Checks where secrets are kept: in private files through FileSecrets, in the system keyring
 * through OsSecrets, in whichever of the two openSecrets picks, and in the formats SubStore writes
 * on top of files. Tests look past the interface at the directory itself, for modes, leftovers and
 * raw contents. Those that need a particular keyring setup skip themselves according to
 * KORVID_KEYRING and KORVID_NO_LOGIN_KEYRING, which the scripts' environments provide. Coroutines
 * are driven to their end by run, except where several are started first so that they overlap.
 */
#include <gtest/gtest.h>
#include "secrets_detail.h"

#include <sys/stat.h>

#include <QElapsedTimer>

#include <cstdlib>
#include <fstream>

#include "gzip.h"
#include "korvid/appservices/secrets.h"
#include "korvid/appservices/sub_store.h"
#include "test_support.h"

using namespace korvid::appservices;
using namespace korvid::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

unsigned modeOf(const fs::path& p) {
  // Zeroed first, so a failed stat gives mode 0, which matches neither 0700 nor 0600.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Drops the file type bits: 0100600 for a regular file becomes 0600.
  return st.st_mode & 0777;
}

std::string slurp(const fs::path& p) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FileSecrets, PrivateFilesReplacedWhole) {
  TempDir tmp;
  // Neither "app" nor "secrets" exists yet. The first read must report nothing instead of failing,
  // and the first write must create both levels.
  FileSecrets secrets(tmp.path / "app" / "secrets");
  EXPECT_FALSE(run(secrets.read("session")));
  run(secrets.write("session", "tök€n"));
  run(secrets.write("session", "second"));
  EXPECT_EQ(run(secrets.read("session")), QString("second"));
  EXPECT_EQ(modeOf(secrets.directory()), 0700u);
  EXPECT_EQ(modeOf(secrets.directory() / "session"), 0600u);
  // Renamed into place: only the key's own file is there.
  EXPECT_EQ(std::distance(fs::directory_iterator(secrets.directory()), fs::directory_iterator()), 1);
  run(secrets.write("manual_links", "ünïcode"));
  EXPECT_EQ(slurp(secrets.directory() / "manual_links"), "ünïcode");  // stored as UTF-8

  // A half-written temporary file is neither a key nor in the way of the next write.
  std::ofstream(secrets.directory() / ".sub_url.tmp") << "half";
  // The leftover carries the name of the key read here, and its stream was closed at the end of
  // the statement, so "half" is really on disk.
  EXPECT_FALSE(run(secrets.read("sub_url")));
  run(secrets.write("sub_url", "https://x.example/s"));
  EXPECT_EQ(run(secrets.read("sub_url")), QString("https://x.example/s"));

  run(secrets.remove("session"));
  run(secrets.remove("session"));  // nothing to remove is fine
  EXPECT_FALSE(run(secrets.read("session")));
}

TEST(FileSecrets, OverlappingWritesOfOneKeyKeepTheLastIssued) {
  TempDir tmp;
  FileSecrets secrets(tmp.path / "secrets");
  // Every write waits for chmod twice, so writes issued together interleave there.
  std::vector<QCoro::Task<>> writes;
  // QCoro tasks start running when they are created, so the eight writes are under way before the
  // first is waited for.
  for (int i = 0; i < 8; ++i) writes.push_back(secrets.write("session", QString("value %1").arg(i)));
  // The waiting order does not decide the outcome; the order of issue does, which makes "value 7"
  // the survivor.
  for (auto& w : writes) run(std::move(w));
  EXPECT_EQ(run(secrets.read("session")), QString("value 7"));

  // A removal issued while a write is under way is not undone by it.
  std::vector<QCoro::Task<>> more;
  more.push_back(secrets.write("session", "late"));
  more.push_back(secrets.remove("session"));
  for (auto& t : more) run(std::move(t));
  EXPECT_FALSE(run(secrets.read("session")));
  // Catches a forgotten temporary file as well as a session file that came back.
  for (const auto& entry : fs::directory_iterator(secrets.directory()))
    ADD_FAILURE() << "left behind: " << entry.path();
}

TEST(FileSecrets, KeysCannotLeaveTheDirectory) {
  TempDir tmp;
  FileSecrets secrets(tmp.path / "secrets");
  // The first key would land in tmp/escape, which is checked below; a leading dot is the form of
  // temporary names such as .sub_url.tmp, and an empty key would name the directory itself.
  for (const char* key : {"../escape", "a/b", ".hidden", ""}) {
    EXPECT_THROW(run(secrets.write(key, "x")), std::invalid_argument) << key;
  }
  EXPECT_FALSE(fs::exists(tmp.path / "escape"));
}

TEST(Chmod, FailureCarriesItsOutput) {
  TempDir tmp;
  try {
    run(runChmod("600", tmp.path / "missing"));
    FAIL() << "chmod of a missing file succeeded";
  } catch (const SecretsFileError& e) {
    const std::string text = e.what();
    EXPECT_TRUE(text.starts_with("chmod 600: ")) << text;
    EXPECT_NE(text.find("No such file"), std::string::npos) << text;  // chmod's own complaint
    EXPECT_EQ(e.path, tmp.path / "missing");
  }
}

TEST(OpenSecrets, NoServiceFallsBackToFilesAfterTwoProbes) {
  if (std::getenv("KORVID_KEYRING")) GTEST_SKIP() << "a keyring is running";
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied because setenv may invalidate the pointer getenv returned. From here on old only tells
  // whether the variable was set.
  std::string saved = old ? old : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  TempDir tmp;
  QElapsedTimer clock;
  clock.start();
  // The arguments are the directory for files, the pause between the two probes and the service
  // name in the keyring.
  auto secrets = run(openSecrets({tmp.path / "secrets", 300ms, "korvidvpn-test"}));
  EXPECT_GE(clock.elapsed(), 300);  // the second probe came after the pause
  // The cast gives null for any other kind of store, which shows which one was picked.
  auto* files = dynamic_cast<FileSecrets*>(secrets.get());
  ASSERT_NE(files, nullptr);
  run(secrets->write("session", "t"));
  EXPECT_EQ(modeOf(tmp.path / "secrets"), 0700u);
  EXPECT_EQ(modeOf(tmp.path / "secrets" / "session"), 0600u);
  if (old)
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// A Secret Service that answers lookups but cannot store (see without_login_keyring.sh).
TEST(NoLoginKeyring, WritesGoToPrivateFilesWhichStay) {
  if (!std::getenv("KORVID_NO_LOGIN_KEYRING")) GTEST_SKIP() << "needs without_login_keyring.sh";
  const QString service = "korvidvpn-test";
  // The case at hand: a lookup alone finds nothing wrong.
  OsSecrets os(service);
  EXPECT_FALSE(run(os.read("sub_url")));
  // A choice based on a lookup alone would settle on this keyring and then lose every write, so
  // openSecrets has to find out whether storing works.
  EXPECT_THROW(run(os.write("sub_url", "x")), SecretsPlatformError);

  TempDir tmp;
  const fs::path dir = tmp.path / "secrets";
  // The temporary FileSecrets lives until the end of the full expression, so it outlasts the
  // coroutine that run completes.
  run(FileSecrets(dir).write("sub_url", "https://s.example/1"));
  auto secrets = run(openSecrets({dir, 50ms, service}));
  ASSERT_NE(dynamic_cast<FileSecrets*>(secrets.get()), nullptr);
  EXPECT_EQ(run(secrets->read("sub_url")), QString("https://s.example/1"));  // nothing was moved away
  run(secrets->write("session", "t"));
  EXPECT_EQ(modeOf(dir / "session"), 0600u);
}

// These run with a real gnome-keyring on a private bus (see with_keyring.sh).
struct Keyring : ::testing::Test {
  // A skip in SetUp also keeps the test body from running.
  void SetUp() override {
    if (!std::getenv("KORVID_KEYRING")) GTEST_SKIP() << "needs with_keyring.sh";
  }
  // FilesMoveIntoTheKeyringWhichWins adds "-m" to this name, so the two tests share no entries.
  QString service = QString("korvidvpn-test-%1").arg(::testing::UnitTest::GetInstance()->random_seed());
};

TEST_F(Keyring, ReadWriteRemove) {
  OsSecrets os(service);
  EXPECT_FALSE(run(os.read("session")));
  run(os.write("session", "tök€n"));
  EXPECT_EQ(run(os.read("session")), QString("tök€n"));
  run(os.write("session", "two"));
  EXPECT_EQ(run(os.read("session")), QString("two"));
  run(os.remove("session"));
  // Removing an entry that is already gone must not throw.
  run(os.remove("session"));
  EXPECT_FALSE(run(os.read("session")));
}

TEST_F(Keyring, FilesMoveIntoTheKeyringWhichWins) {
  TempDir tmp;
  fs::path dir = tmp.path / "secrets";
  FileSecrets files(dir);
  // sub_url exists only as a file and must move; session exists in both places with different
  // values, so the test can tell which one wins.
  run(files.write("sub_url", "https://s.example/1"));
  run(files.write("session", "from-file"));
  std::ofstream(dir / ".manual_links.tmp") << "half";
  // Neither this directory nor the temporary file is a key, yet both must go for the whole
  // directory to disappear.
  fs::create_directory(dir / "nested");
  OsSecrets os(service + "-m");
  // Has to be stored before openSecrets runs, or there would be no conflict to settle.
  run(os.write("session", "from-keyring"));

  auto chosen = run(openSecrets({dir, 2s, service + "-m"}));
  ASSERT_NE(dynamic_cast<OsSecrets*>(chosen.get()), nullptr);
  EXPECT_EQ(run(os.read("sub_url")), QString("https://s.example/1"));
  EXPECT_EQ(run(os.read("session")), QString("from-keyring"));
  EXPECT_FALSE(run(os.read("manual_links")));  // temporary files are not keys
  EXPECT_FALSE(fs::exists(dir));
  // Takes the entries out again so that they do not outlive the test in the keyring.
  for (const char* k : {"sub_url", "session"}) run(os.remove(k));
}

// ---- SubStore over private files ----

struct SubStoreTest : ::testing::Test {
  // Declared first because files takes its path from it; being destroyed last, the directory
  // outlives the stores that use it.
  TempDir tmp;
  // Shared with store, which lets tests read and damage the raw values beneath it.
  std::shared_ptr<FileSecrets> files = std::make_shared<FileSecrets>(tmp.path / "secrets");
  SubStore store{files};
};

TEST_F(SubStoreTest, CacheRoundTripAndFormat) {
  // The subscription field is left unset, so the profile count, title and total checked below must
  // be parsed again from the cached body and headers.
  Fetched f;
  f.body = R"({"outbounds":[{"protocol":"vless"}],"remarks":"A"})";
  f.headers = {{"profile-title", "T"}, {"subscription-userinfo", "upload=1; download=2; total=3"}};
  QDateTime at = QDateTime::fromMSecsSinceEpoch(1700000000123);
  run(store.saveCache(f, at));

  // Base64 of gzip of compact JSON with keys in the order body, headers, at.
  QString text = *run(files->read("sub_cache"));
  auto raw = korvid::appservices::detail::gzipDecompress(QByteArray::fromBase64(text.toLatin1()));
  ASSERT_TRUE(raw);
  // The body is kept as an escaped string, not as a nested object, so its exact text survives.
  EXPECT_EQ(
      raw->toStdString(),
      R"({"body":"{\"outbounds\":[{\"protocol\":\"vless\"}],\"remarks\":\"A\"}","headers":{"profile-title":"T","subscription-userinfo":"upload=1; download=2; total=3"},"at":1700000000123})");

  auto cached = run(store.cache());
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->at.toMSecsSinceEpoch(), 1700000000123);
  EXPECT_EQ(cached->subscription.profiles.size(), 1u);
  EXPECT_EQ(cached->subscription.info.title, "T");
  EXPECT_EQ(cached->subscription.info.total, 3);
}

TEST_F(SubStoreTest, DamagedCacheReadsAsAbsent) {
  // Wraps the text in intact outer layers, so the damage lies in the JSON alone.
  auto encoded = [](const QByteArray& json) {
    return QString::fromLatin1(korvid::appservices::detail::gzipCompress(json).toBase64());
  };
  // Each case breaks one layer further in: base64, gzip, JSON, field types and finally the
  // subscription text.
  std::vector<std::pair<const char*, QString>> cases = {
      {"not base64", "***"},
      {"not gzip", QString::fromLatin1(QByteArray("plain").toBase64())},
      {"not json", encoded("{")},
      {"wrong types", encoded(R"({"body":1,"headers":{},"at":1})")},
      {"body no longer parses", encoded(R"({"body":"just text","headers":{},"at":1})")},
  };
  for (const auto& [name, text] : cases) {
    run(files->write("sub_cache", text));
    EXPECT_FALSE(run(store.cache())) << name;
    EXPECT_TRUE(run(files->read("sub_cache"))) << name << ": left in place";
  }
}

TEST_F(SubStoreTest, ItemsAndClearing) {
  run(store.saveUrl(QUrl("https://s.example/sub?t=1")));
  EXPECT_EQ(run(store.url()), QUrl("https://s.example/sub?t=1"));
  run(store.saveSession(QString("tok")));
  EXPECT_EQ(run(store.session()), QString("tok"));
  run(store.saveManualLinks({"vless://a", "trojan://b"}));
  EXPECT_EQ(*run(files->read("manual_links")), R"(["vless://a","trojan://b"])");
  EXPECT_EQ(run(store.manualLinks()), (std::vector<std::string>{"vless://a", "trojan://b"}));
  // Arbitrary text will do, since clearing only has to remove the entry.
  run(files->write("sub_cache", "x"));

  // Takes the address and the cache but leaves the session and the manual links.
  run(store.clearSubscription());
  EXPECT_FALSE(run(store.url()));
  EXPECT_FALSE(run(files->read("sub_cache")));
  EXPECT_EQ(run(store.session()), QString("tok"));
  EXPECT_EQ(run(store.manualLinks()).size(), 2u);

  // An empty list removes the file instead of storing "[]".
  run(store.saveManualLinks({}));
  EXPECT_FALSE(fs::exists(files->directory() / "manual_links"));
  EXPECT_TRUE(run(store.manualLinks()).empty());
  run(store.saveSession(std::nullopt));
  EXPECT_FALSE(run(store.session()));

  // In the last case a single entry that is not a string voids the whole list; "ok" is not
  // salvaged.
  for (const char* damaged : {"not json", R"({"a":1})", R"(["ok", 2])"}) {
    run(files->write("manual_links", damaged));
    EXPECT_TRUE(run(store.manualLinks()).empty()) << damaged;
  }
}

}  // namespace
