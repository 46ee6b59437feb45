// Draws the app's icon into a hicolor tree: PNGs in the sizes desktops look for, and the same
// shape as SVG. The mark is the screens' BrandMark (the brand gradient on a rounded square, a white
// K); the letter is a fixed outline rather than a font's glyph, so every size and the SVG agree.
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

namespace {

// On a 100-unit square.
constexpr double kRadius = 29;
constexpr QPointF kLetter[] = {{30, 26}, {42, 26}, {42, 46}, {57, 26}, {71, 26}, {52, 50},
                               {72, 74}, {58, 74}, {42, 54}, {42, 74}, {30, 74}};
const QColor kFrom("#7A5AF0"), kTo("#9B7BFF");

QImage render(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 100.0, size / 100.0);
  QLinearGradient gradient(0, 0, 100, 100);
  gradient.setColorAt(0, kFrom);
  gradient.setColorAt(1, kTo);
  QPainterPath face;
  face.addRoundedRect(0, 0, 100, 100, kRadius, kRadius);
  p.fillPath(face, gradient);
  QPainterPath letter;
  letter.addPolygon(QPolygonF(QList<QPointF>(std::begin(kLetter), std::end(kLetter))));
  letter.closeSubpath();
  p.fillPath(letter, Qt::white);
  return image;
}

QByteArray svg() {
  QByteArray points;
  for (const auto& pt : kLetter) points += QByteArray::number(pt.x()) + ',' + QByteArray::number(pt.y()) + ' ';
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"100\" viewBox=\"0 0 100 100\">\n"
         "  <defs><linearGradient id=\"g\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\">"
         "<stop offset=\"0\" stop-color=\"" +
         kFrom.name().toLatin1() + "\"/><stop offset=\"1\" stop-color=\"" + kTo.name().toLatin1() +
         "\"/></linearGradient></defs>\n"
         "  <rect width=\"100\" height=\"100\" rx=\"" +
         QByteArray::number(kRadius) +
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
