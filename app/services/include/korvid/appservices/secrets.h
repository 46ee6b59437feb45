#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace korvid::appservices {

/// The keyring could not be reached or refused the operation (no Secret Service, locked, denied).
class SecretsPlatformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A private file could not be written; `path` names the file or directory concerned.
class SecretsFileError : public std::runtime_error {
 public:
  SecretsFileError(const std::string& message, std::filesystem::path path)
      : std::runtime_error(message), path(std::move(path)) {}
  std::filesystem::path path;
};

/// Asynchronous text items by key. Keys are plain names: not empty, no "/", no leading ".".
class Secrets {
 public:
  virtual ~Secrets() = default;
  /// The stored text, or nothing when the key has no item.
  virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
  /// Stores `value` under `key`, replacing an older value.
  virtual QCoro::Task<> write(QString key, QString value) = 0;
  /// Removes the item; nothing happens when there is none.
  virtual QCoro::Task<> remove(QString key) = 0;
};

/// Items in the desktop's Secret Service, one per key under the given service name.
class OsSecrets : public Secrets {
 public:
  explicit OsSecrets(QString service = "korvidvpn");
  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<> write(QString key, QString value) override;
  QCoro::Task<> remove(QString key) override;

 private:
  QString service_;
};

/// Items as files in a private directory (mode 700), each written through a hidden temporary
/// file (mode 600) of its own that is renamed into place, so no reader sees half a value. Writes
/// and removals of one key may overlap: the one issued last decides what the key holds.
class FileSecrets : public Secrets {
 public:
  explicit FileSecrets(std::filesystem::path directory);
  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<> write(QString key, QString value) override;
  QCoro::Task<> remove(QString key) override;
  const std::filesystem::path& directory() const { return directory_; }

 private:
  std::filesystem::path directory_;
  // Every write and removal draws a ticket; a write whose turn to rename comes after a later
  // ticket of its key has taken effect is dropped instead of undoing that later one.
  uint64_t tickets_ = 0;
  std::map<std::string, uint64_t> settled_;
};

/// The private directory used while the keyring is unavailable.
std::filesystem::path defaultSecretsDirectory();

struct OpenSecretsOptions {
  std::filesystem::path directory = defaultSecretsDirectory();
  std::chrono::milliseconds probeGap{2000};
  QString service = "korvidvpn";  ///< keyring service name of the items
};

/// Picks the store for this run: the keyring when one of two probes (2 s apart) answers and it
/// then takes a test item (written and removed), after moving any private files into it;
/// otherwise the private files.
QCoro::Task<std::shared_ptr<Secrets>> openSecrets(OpenSecretsOptions options = {});

}  // namespace korvid::appservices
