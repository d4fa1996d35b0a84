#include "ui/pictures.h"

#include <QPainter>
#include <QPainterPath>

namespace mk {
namespace {

constexpr int kModeWidth = 96;
constexpr int kModeHeight = 32;

// A round badge with one, two or three hoops: more hoops, more hops between the browser
// and the site.
void DrawHoops(QPainter& p, QRectF area, int hoops, QColor colour) {
  p.setPen(QPen(colour, area.width() / 12));
  for (int i = 0; i < hoops; ++i) {
    qreal inset = area.width() * (0.1 + 0.14 * i);
    p.drawEllipse(area.adjusted(inset, inset, -inset, -inset));
  }
}

}  // namespace

QPixmap ModePicture(int mode) {
  static const QColor kColours[] = {QColor(0x5a, 0x8d, 0xc8), QColor(0x3c, 0xa0, 0x5a), QColor(0xc8, 0x5a, 0x2d)};
  static const char* kLabels[] = {"DIRECT", "MURKEL", "SUPER"};
  if (mode < 0 || mode > 2) mode = 0;
  QPixmap pixmap(kModeWidth, kModeHeight);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(kColours[mode].lighter(170));
  p.setPen(QPen(kColours[mode], 2));
  p.drawRoundedRect(QRectF(1, 1, kModeWidth - 2, kModeHeight - 2), 8, 8);
  p.setBrush(Qt::NoBrush);
  DrawHoops(p, QRectF(4, 4, kModeHeight - 8, kModeHeight - 8), mode + 1, kColours[mode].darker(130));
  QFont font = p.font();
  font.setBold(true);
  font.setPixelSize(12);
  p.setFont(font);
  p.setPen(kColours[mode].darker(160));
  p.drawText(QRectF(kModeHeight - 2, 0, kModeWidth - kModeHeight, kModeHeight), Qt::AlignCenter, kLabels[mode]);
  return pixmap;
}

QPixmap ProgramIcon(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF all(0, 0, size, size);
  p.setBrush(QColor(0x2d, 0x3e, 0x50));
  p.setPen(Qt::NoPen);
  p.drawEllipse(all.adjusted(1, 1, -1, -1));
  p.setBrush(Qt::NoBrush);
  DrawHoops(p, all.adjusted(size * 0.1, size * 0.1, -size * 0.1, -size * 0.1), 3, QColor(0x9b, 0xd7, 0x70));
  return pixmap;
}

QIcon TrayIconFor(bool active) {
  QPixmap pixmap = ProgramIcon(32);
  if (!active) {
    // Passive: the same badge, greyed.
    QPainter p(&pixmap);
    p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    p.fillRect(pixmap.rect(), QColor(128, 128, 128, 170));
  }
  return QIcon(pixmap);
}

}  // namespace mk
