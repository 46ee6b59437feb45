// Draws the app's icon into a hicolor tree: PNGs in the sizes desktops look for, and the same
// shape as SVG. The mark is the screens' BrandMark (brand_mark.h).
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cstdio>

#include "brand_mark.h"

using namespace korvid::ui;

namespace {

QImage render(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 100.0, size / 100.0);
  paintBrandMark(p);
  return image;
}

QByteArray svg() {
  QByteArray points;
  for (const auto& pt : kMarkLetter) points += QByteArray::number(pt.x()) + ',' + QByteArray::number(pt.y()) + ' ';
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"100\" viewBox=\"0 0 100 100\">\n"
         "  <defs><linearGradient id=\"g\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\">"
         "<stop offset=\"0\" stop-color=\"" +
         kMarkFrom.name().toLatin1() + "\"/><stop offset=\"1\" stop-color=\"" + kMarkTo.name().toLatin1() +
         "\"/></linearGradient></defs>\n"
         "  <rect width=\"100\" height=\"100\" rx=\"" +
         QByteArray::number(kMarkRadius) +
         "\" fill=\"url(#g)\"/>\n"
         "  <polygon points=\"" +
         points.trimmed() + "\" fill=\"#fff\"/>\n</svg>\n";
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <hicolor directory>\n", argv[0]);
    return 2;
  }
  const QDir root(QString::fromLocal8Bit(argv[1]));
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
    const QString dir = root.filePath(QStringLiteral("%1x%1/apps").arg(size));
    if (!QDir().mkpath(dir) || !render(size).save(dir + "/korvidvpn.png")) return 1;
  }
  const QString scalable = root.filePath(QStringLiteral("scalable/apps"));
  QFile out(scalable + "/korvidvpn.svg");
  if (!QDir().mkpath(scalable) || !out.open(QIODevice::WriteOnly)) return 1;
  out.write(svg());
  return 0;
}
