#pragma once

#include <QDateTime>
#include <QString>
#include <QVariant>
#include <chrono>
#include <optional>
#include <string>

namespace korvid::ui {

inline QString q(const std::string& s) {
  return QString::fromStdString(s);
}

inline std::chrono::system_clock::time_point timePoint(const QDateTime& t) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
}

/// The text, or undefined for QML.
inline QVariant textOrUndefined(const std::optional<std::string>& text) {
  return text ? QVariant(q(*text)) : QVariant();
}

}  // namespace korvid::ui
