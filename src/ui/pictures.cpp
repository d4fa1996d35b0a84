/*
 * Draws the program's built-in pictures with QPainter, so no image files are needed: the mode
 * badge, the program icon and the tray icon of each mode. DrawHoops draws the concentric rings
 * that the badge and the program icon share. TrayPicture draws its own rings, with spacing and pen
 * width worked out from the size so they stay apart at small sizes. TrayIconFor gathers several
 * sizes of one tray picture into a single QIcon.
 */
#include "ui/pictures.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace mk {
namespace {

// Badge size: the hoops sit in a square of the badge's height at the left, inset by 4, and the
// label fills the rest.
constexpr int kModeWidth = 96;
constexpr int kModeHeight = 32;

// A round badge with one, two or three hoops: more hoops, more hops between the browser
// and the site.
void DrawHoops(QPainter& p, QRectF area, int hoops, QColor colour) {
  p.setPen(QPen(colour, area.width() / 12));
  // Hoop i is inset by 0.1 + 0.14·i of the width. For the badge's 24-pixel square the insets are
  // 2.4, 5.76 and 9.12, so three hoops still leave a ring of about 5.8 pixels in the middle.
  for (int i = 0; i < hoops; ++i) {
    qreal inset = area.width() * (0.1 + 0.14 * i);
    p.drawEllipse(area.adjusted(inset, inset, -inset, -inset));
  }
}

}  // namespace

QPixmap ModePicture(int mode) {
  static const QColor kColours[] = {QColor(0x5a, 0x8d, 0xc8), QColor(0x3c, 0xa0, 0x5a), QColor(0xc8, 0x5a, 0x2d)};
  static const char* kLabels[] = {"DIRECT", "MURKEL", "SUPER"};
  // A mode outside 0–2 gets the Direct Net badge instead of reading past the tables.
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
  // The text box starts at x = 30, just right of the hoop square (4 + 24 = 28), and is 64 wide, so
  // the label centres in the space beside the hoops.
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

QPixmap TrayPicture(int mode, bool active, int size) {
  static const QColor kColours[] = {QColor(0x2f, 0x6f, 0xb8), QColor(0x23, 0x8a, 0x47), QColor(0xc8, 0x55, 0x1e)};
  if (mode < 0 || mode > 2) mode = 0;
  const QColor fill = active ? kColours[mode] : QColor(0x74, 0x7b, 0x82);
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  const QRectF disc(s * 0.06, s * 0.06, s * 0.88, s * 0.88);
  // A light halo, then a dark rim: one of the two stands out on any panel.
  p.setPen(QPen(QColor(255, 255, 255, 200), std::max<qreal>(1.0, s / 16)));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(disc.adjusted(-s * 0.03, -s * 0.03, s * 0.03, s * 0.03));
  p.setPen(QPen(QColor(0x1a, 0x1d, 0x21), std::max<qreal>(1.0, s / 20)));
  p.setBrush(fill);
  p.drawEllipse(disc);
  // The hoops, white on the disc; at 16 pixels three hoops still fit one pixel apart.
  const int hoops = mode + 1;
  const qreal pen = std::max<qreal>(1.0, s / (hoops == 3 ? 18 : 14));
  p.setPen(QPen(Qt::white, pen));
  p.setBrush(Qt::NoBrush);
  // At 16 pixels with three hoops the step is 1.92, so the insets are 2.24, 4.16 and 6.08. The pen
  // stays at 1.0 because 16/18 is less than 1, so the rings do not merge.
  const qreal step = s * (hoops == 3 ? 0.12 : 0.15);
  for (int i = 0; i < hoops; ++i) {
    const qreal inset = s * 0.14 + step * i;
    p.drawEllipse(disc.adjusted(inset, inset, -inset, -inset));
  }
  if (mode == 0) {
    // Direct Net: a filled centre, the route without a hop.
    p.setBrush(Qt::white);
    const qreal r = s * 0.1;
    p.drawEllipse(disc.center(), r, r);
  }
  return pixmap;
}

QIcon TrayIconFor(int mode, bool active) {
  QIcon icon;
  // Each size is drawn natively rather than scaled; QIcon hands the panel the size that fits best.
  for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(TrayPicture(mode, active, size));
  return icon;
}

}  // namespace mk
