#include "korvid/appservices/secrets.h"
#include "secrets_detail.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <QCoro/QCoroProcess>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <qt6keychain/keychain.h>

#include "korvid/common/scope_exit.h"
#include "wake.h"

namespace korvid::appservices {

/// Copies every private file into the keyring (keyring values win) and removes the directory;
/// stops and keeps the directory when the keyring fails halfway.
static QCoro::Task<> moveToOs(std::filesystem::path directory, Secrets& os);

namespace fs = std::filesystem;

namespace {

// The item written and removed again to find out whether the keyring can store anything.
const QString kWriteProbe = QStringLiteral("write_probe");

// Keys become file names, so anything that could step outside the directory or collide
// with the temporary files is refused.
void checkKey(const QString& key) {
  if (key.isEmpty() || key.contains('/') || key.startsWith('.') || key.contains(QChar(0))) {
    throw std::invalid_argument("bad secret key: " + key.toStdString());
  }
}

// Runs a keychain job to its end. A lookup of a missing item is not an error.
QCoro::Task<> runJob(QKeychain::Job& job) {
  bool done = false;
  QObject::connect(&job, &QKeychain::Job::finished, &job, [&done] { done = true; });
  job.setAutoDelete(false);
  job.start();
  while (!done) {
    detail::Wake wake(std::chrono::hours(24));
    wake.on(&job, &QKeychain::Job::finished);
    co_await wake.wait();
  }
  if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound) {
    throw SecretsPlatformError("keyring: " + job.errorString().toStdString());
  }
}

void writeAll(int fd, const QByteArray& data, const fs::path& path) {
  qsizetype off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.constData() + off, static_cast<size_t>(data.size() - off));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SecretsFileError(std::string("write: ") + std::strerror(errno), path);
    }
    off += n;
  }
}

}  // namespace

OsSecrets::OsSecrets(QString service) : service_(std::move(service)) {}

QCoro::Task<std::optional<QString>> OsSecrets::read(QString key) {
  checkKey(key);
  QKeychain::ReadPasswordJob job(service_);
  job.setInsecureFallback(false);
  job.setKey(key);
  co_await runJob(job);
  if (job.error() == QKeychain::EntryNotFound) co_return std::nullopt;
  co_return job.textData();
}

QCoro::Task<> OsSecrets::write(QString key, QString value) {
  checkKey(key);
  QKeychain::WritePasswordJob job(service_);
  job.setInsecureFallback(false);
  job.setKey(key);
  job.setTextData(value);
  co_await runJob(job);
}

QCoro::Task<> OsSecrets::remove(QString key) {
  checkKey(key);
  QKeychain::DeletePasswordJob job(service_);
  job.setInsecureFallback(false);
  job.setKey(key);
  co_await runJob(job);
}

FileSecrets::FileSecrets(fs::path directory) : directory_(std::move(directory)) {}

QCoro::Task<std::optional<QString>> FileSecrets::read(QString key) {
  checkKey(key);
  QFile file(directory_ / key.toStdString());
  if (!file.exists()) co_return std::nullopt;
  if (!file.open(QIODevice::ReadOnly)) {
    throw SecretsFileError("read: " + file.errorString().toStdString(), file.fileName().toStdString());
  }
  co_return QString::fromUtf8(file.readAll());
}

QCoro::Task<> FileSecrets::write(QString key, QString value) {
  checkKey(key);
  const std::string name = key.toStdString();
  const uint64_t ticket = ++tickets_;
  std::error_code ec;
  fs::create_directories(directory_, ec);
  if (ec) throw SecretsFileError("mkdir: " + ec.message(), directory_);
  co_await runChmod("700", directory_);

  // A name of its own per write: writes of one key overlap at the chmod waits, and a shared
  // temporary file would be truncated or renamed away under the other one.
  std::string pattern = (directory_ / ("." + name + ".XXXXXX.tmp")).string();
  {
    // Created empty and owner-only from the start.
    int fd = ::mkostemps(pattern.data(), 4, O_CLOEXEC);
    if (fd < 0) throw SecretsFileError(std::string("open: ") + std::strerror(errno), pattern);
    ::close(fd);
  }
  const fs::path tmp = pattern;
  const fs::path target = directory_ / name;
  ScopeExit cleanup([&tmp] {
    std::error_code ignored;
    fs::remove(tmp, ignored);
  });
  co_await runChmod("600", tmp);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw SecretsFileError(std::string("open: ") + std::strerror(errno), tmp);
  try {
    writeAll(fd, value.toUtf8(), tmp);
    if (::fsync(fd) != 0) throw SecretsFileError(std::string("fsync: ") + std::strerror(errno), tmp);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  // A write or removal issued after this one has already taken effect: it stands.
  uint64_t& settled = settled_[name];
  if (settled > ticket) co_return;
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    throw SecretsFileError(std::string("rename: ") + std::strerror(errno), target);
  }
  cleanup.dismiss();
  settled = ticket;
}

QCoro::Task<> FileSecrets::remove(QString key) {
  checkKey(key);
  const std::string name = key.toStdString();
  settled_[name] = ++tickets_;
  std::error_code ec;
  fs::remove(directory_ / name, ec);
  if (ec) throw SecretsFileError("remove: " + ec.message(), directory_ / name);
  co_return;
}

QCoro::Task<> runChmod(QString mode, fs::path path) {
  QProcess process;
  process.setProgram("chmod");
  process.setArguments({mode, QString::fromStdString(path.string())});
  process.start();
  const bool started = co_await qCoro(process).waitForStarted(std::chrono::seconds(30));
  if (!started) {
    throw SecretsFileError("chmod " + mode.toStdString() + ": " + process.errorString().toStdString(), path);
  }
  co_await qCoro(process).waitForFinished(std::chrono::seconds(30));
  if (process.state() != QProcess::NotRunning) {
    process.kill();
    process.waitForFinished(1000);
    throw SecretsFileError("chmod " + mode.toStdString() + ": did not finish", path);
  }
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
    throw SecretsFileError("chmod " + mode.toStdString() + ": " + process.readAllStandardError().toStdString(), path);
  }
}

fs::path defaultSecretsDirectory() {
  return fs::path(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString()) / "korvidvpn" /
         "secrets";
}

QCoro::Task<> moveToOs(fs::path directory, Secrets& os) {
  std::error_code ec;
  if (!fs::is_directory(directory, ec)) co_return;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(directory, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".")) continue;
    if (!fs::is_regular_file(entry.symlink_status())) continue;
    files.push_back(entry.path());
  }
  if (ec) co_return;
  try {
    for (const auto& file : files) {
      const QString key = QString::fromStdString(file.filename().string());
      if (co_await os.read(key)) continue;
      QFile f(file);
      if (!f.open(QIODevice::ReadOnly)) co_return;  // keep everything for the next start
      co_await os.write(key, QString::fromUtf8(f.readAll()));
    }
  } catch (const SecretsPlatformError&) {
    co_return;
  }
  fs::remove_all(directory, ec);
}

QCoro::Task<std::shared_ptr<Secrets>> openSecrets(OpenSecretsOptions options) {
  auto os = std::make_shared<OsSecrets>(options.service);
  for (int probe = 0; probe < 2; ++probe) {
    if (probe > 0) {
      detail::Wake pause(options.probeGap);
      co_await pause.wait();
    }
    try {
      co_await os->read("sub_url");
    } catch (const SecretsPlatformError&) {
      continue;
    }
    // A service that answers lookups may still have nowhere to store (outside a graphical login
    // it has no default collection and no one to unlock it): only a write shows that. A refusal
    // here will not change a moment later, so it is not probed again.
    try {
      co_await os->write(kWriteProbe, "1");
      co_await os->remove(kWriteProbe);
    } catch (const SecretsPlatformError&) {
      break;
    }
    co_await moveToOs(options.directory, *os);
    co_return os;
  }
  co_return std::make_shared<FileSecrets>(options.directory);
}

}  // namespace korvid::appservices
