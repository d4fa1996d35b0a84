/*
 * Paints the small state pictures of the proxy rows: a half-filled disc while testing, a tick, a
 * cross, a clock face while queued, and nothing for untested. CheckStatePicture paints the four
 * once and hands out copies afterwards.
 */
#include "ui/check_pictures.h"

#include <QPainter>
#include <QPainterPath>
#include <array>

namespace mk {
namespace {

constexpr int kSize = 16;

QPixmap Draw(CheckState state) {
  QPixmap pixmap(kSize, kSize);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // The disc is inset 1.5 px so its outline is not cut off at the pixmap's edge.
  const QRectF disc(1.5, 1.5, kSize - 3, kSize - 3);
  switch (state) {
    case csTesting: {
      // A half-filled amber disc: the answer is on its way.
      p.setPen(QPen(QColor(0xb0, 0x80, 0x10), 1.2));
      p.setBrush(QColor(0xff, 0xe0, 0x80));
      p.drawEllipse(disc);
      p.setBrush(QColor(0xe8, 0xa0, 0x10));
      // Qt pie angles are in sixteenths of a degree: this starts at 12 o'clock and goes 180
      // degrees clockwise, which fills the right half.
      p.drawPie(disc, 90 * 16, -180 * 16);
      break;
    }
    case csWorking: {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(0x3c, 0xa0, 0x5a));
      p.drawEllipse(disc);
      QPainterPath tick;
      tick.moveTo(4.5, 8.5);
      tick.lineTo(7, 11);
      tick.lineTo(11.5, 5);
      p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(Qt::NoBrush);
      p.drawPath(tick);
      break;
    }
    case csInvalid: {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(0xc8, 0x3c, 0x2d));
      p.drawEllipse(disc);
      p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(5, 5), QPointF(11, 11));
      p.drawLine(QPointF(11, 5), QPointF(5, 11));
      break;
    }
    case csQueued: {
      // A clock face: waiting for a free worker.
      p.setPen(QPen(QColor(0x60, 0x68, 0x70), 1.2));
      p.setBrush(QColor(0xe4, 0xe8, 0xec));
      p.drawEllipse(disc);
      p.setPen(QPen(QColor(0x40, 0x48, 0x50), 1.5, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(8, 8), QPointF(8, 4));
      p.drawLine(QPointF(8, 8), QPointF(11, 9.5));
      break;
    }
    case csUntested:
      break;
  }
  return pixmap;
}

}  // namespace

QPixmap CheckStatePicture(CheckState state) {
  if (state == csUntested) return {};
  // Drawn once: every visible row asks on every repaint.
  static const std::array<QPixmap, 4> pictures = {Draw(csTesting), Draw(csWorking), Draw(csInvalid), Draw(csQueued)};
  // The state's numeric value indexes the array, so the array's order must follow the CheckState
  // values; anything outside 0..3 gets a null pixmap.
  int index = static_cast<int>(state);
  return index >= 0 && index < 4 ? pictures[static_cast<size_t>(index)] : QPixmap();
}

}  // namespace mk
