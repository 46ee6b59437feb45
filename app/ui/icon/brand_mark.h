#pragma once

#include <QColor>
#include <QPointF>

class QPainter;

namespace korvid::ui {

// The brand mark on a 100-unit square: a gradient on a rounded square and the letter K as a fixed
// outline rather than a font's glyph, so the app icon, its SVG and the tray's looks agree.
inline constexpr double kMarkRadius = 29;
inline constexpr QPointF kMarkLetter[] = {{30, 26}, {42, 26}, {42, 46}, {57, 26}, {71, 26}, {52, 50},
                                          {72, 74}, {58, 74}, {42, 54}, {42, 74}, {30, 74}};
inline const QColor kMarkFrom{0x7A, 0x5A, 0xF0};
inline const QColor kMarkTo{0x9B, 0x7B, 0xFF};

/// Paints the mark into the painter's 100×100 units with the face's gradient from `from` to `to`.
void paintBrandMark(QPainter& painter, const QColor& from = kMarkFrom, const QColor& to = kMarkTo);

}  // namespace korvid::ui
