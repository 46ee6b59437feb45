#include "autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace korvid::ui {

namespace {

// One argument of an Exec line: quoted when it holds a character the desktop entry rules reserve,
// then escaped as a string value, and `%` doubled so that it is no field code.
std::optional<QString> execArgument(const QString& argument) {
  for (QChar c : argument) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) return std::nullopt;
  }
  static const QString reserved = QStringLiteral(" \t\"'\\><~|&;$*?#()`");
  bool quote = argument.isEmpty();
  for (QChar c : argument) quote = quote || reserved.contains(c);
  QString out;
  if (quote) {
    out += '"';
    for (QChar c : argument) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  } else {
    out = argument;
  }
  // The string-value level: every backslash, including the quoting's own, is written twice.
  out.replace('\\', QStringLiteral("\\\\"));
  out.replace('%', QStringLiteral("%%"));
  return out;
}

}  // namespace

Autostart::Autostart(QString directory) : directory_(directory.isEmpty() ? defaultDirectory() : std::move(directory)) {}

QString Autostart::defaultDirectory() {
  // GenericConfigLocation is $XDG_CONFIG_HOME, or ~/.config without it.
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
}

QString Autostart::path() const {
  return directory_ + QStringLiteral("/korvidvpn.desktop");
}

bool Autostart::enabled() const {
  return QFileInfo(path()).isFile();
}

std::optional<QString> Autostart::entry(const QString& program, bool background) {
  auto exec = execArgument(program);
  if (!exec || program.isEmpty()) return std::nullopt;
  if (background) *exec += QStringLiteral(" --background");
  return QStringLiteral(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=KorvidVPN\n"
             "Comment=Start KorvidVPN when you log in\n"
             "Comment[ru]=Запуск KorvidVPN при входе в систему\n"
             "Exec=%1\n"
             "Icon=korvidvpn\n"
             "Terminal=false\n"
             "X-GNOME-Autostart-enabled=true\n")
      .arg(*exec);
}

std::optional<QString> Autostart::enable(const QString& program, bool background) const {
  const auto text = entry(program, background);
  if (!text) return QStringLiteral("the program's path cannot be written in a desktop entry: %1").arg(program);
  if (!QDir().mkpath(directory_)) return QStringLiteral("cannot create %1").arg(directory_);
  QSaveFile file(path());
  if (!file.open(QIODevice::WriteOnly)) return QStringLiteral("%1: %2").arg(path(), file.errorString());
  file.write(text->toUtf8());
  if (!file.commit()) return QStringLiteral("%1: %2").arg(path(), file.errorString());
  return std::nullopt;
}

std::optional<QString> Autostart::disable() const {
  QFile file(path());
  if (!file.exists() || file.remove()) return std::nullopt;
  return QStringLiteral("%1: %2").arg(path(), file.errorString());
}

}  // namespace korvid::ui
