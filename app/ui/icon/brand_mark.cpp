#include "brand_mark.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <iterator>

namespace korvid::ui {

void paintBrandMark(QPainter& p, const QColor& from, const QColor& to) {
  QLinearGradient gradient(0, 0, 100, 100);
  gradient.setColorAt(0, from);
  gradient.setColorAt(1, to);
  QPainterPath face;
  face.addRoundedRect(0, 0, 100, 100, kMarkRadius, kMarkRadius);
  p.fillPath(face, gradient);
  QPainterPath letter;
  letter.addPolygon(QPolygonF(QList<QPointF>(std::begin(kMarkLetter), std::end(kMarkLetter))));
  letter.closeSubpath();
  p.fillPath(letter, Qt::white);
}

}  // namespace korvid::ui
