#pragma once

#include <QString>
#include <optional>

namespace korvid::ui {

/// The user's XDG autostart entry for the app (korvidvpn.desktop in the autostart directory). The
/// file itself is the setting: the session starts the app while it exists, so nothing else keeps
/// a copy of the choice that could disagree with it.
class Autostart {
 public:
  /// `directory` is where the entry lives: `$XDG_CONFIG_HOME/autostart` when empty.
  explicit Autostart(QString directory = {});

  static QString defaultDirectory();
  QString path() const;
  bool enabled() const;
  /// Writes the entry that starts `program`, with `--background` when `background`; the error's
  /// text when the file could not be written (nothing is left half-written).
  std::optional<QString> enable(const QString& program, bool background) const;
  /// Removes the entry; the error's text when it is still there.
  std::optional<QString> disable() const;

  /// The entry's text, or nothing for a program path a desktop entry cannot hold.
  static std::optional<QString> entry(const QString& program, bool background);

 private:
  QString directory_;
};

}  // namespace korvid::ui
