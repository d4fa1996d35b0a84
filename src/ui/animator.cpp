/*
 * Plays picture sets on a label and paints the list window's three 32x32 sets. Play resets the
 * frame and starts or stops the timer. Each timeout runs Step, which picks the next frame by the
 * set's order and calls ShowFrame to put it up and emit FrameShown. CheckAnimationSet paints each
 * set once and returns the same instance to every caller.
 */
#include "ui/animator.h"

#include <QPainter>
#include <QtMath>

namespace mk {

TAnimator::TAnimator(QWidget* parent) : QLabel(parent) {
  setAlignment(Qt::AlignCenter);
  connect(&timer_, &QTimer::timeout, this, &TAnimator::Step);
}

void TAnimator::Play(const TPictureSet& set) {
  set_ = set;
  // A backward set starts at its last frame; the emptiness check keeps an empty set at frame 0
  // instead of -1.
  frame_ = set_.order == TPictureSet::Order::Backward && !set_.frames.isEmpty() ? set_.frames.size() - 1 : 0;
  ShowFrame();
  if (set_.frames.size() > 1) {
    // A zero or negative interval is raised to 10 ms.
    timer_.start(std::max(10, set_.interval_ms));
  } else {
    timer_.stop();
  }
}

void TAnimator::Step() {
  const int count = set_.frames.size();
  // This also keeps the random branch from taking a modulo by zero when count is 1.
  if (count < 2) return;
  switch (set_.order) {
    case TPictureSet::Order::Forward:
      frame_ = (frame_ + 1) % count;
      break;
    case TPictureSet::Order::Backward:
      // Adding count - 1 instead of subtracting 1 keeps the value non-negative: frame 0 of 12 goes
      // to 11.
      frame_ = (frame_ + count - 1) % count;
      break;
    case TPictureSet::Order::Random: {
      // Never the same frame twice in a row, or the picture would seem to stop.
      int next = static_cast<int>(random_() % static_cast<unsigned>(count - 1));
      // Draws one of count - 1 values and skips over the current frame: with 4 frames and frame 2,
      // next is 0, 1 or 2 and becomes 0, 1 or 3.
      frame_ = next >= frame_ ? next + 1 : next;
      break;
    }
  }
  ShowFrame();
}

void TAnimator::ShowFrame() {
  if (set_.frames.isEmpty()) {
    clear();
    return;
  }
  setPixmap(set_.frames[frame_]);
  Q_EMIT FrameShown(frame_);
}

namespace {

constexpr int kSide = 32;

QPixmap Blank() {
  QPixmap pixmap(kSide, kSide);
  pixmap.fill(Qt::transparent);
  return pixmap;
}

// A radar screen: the idle one glows softly, the checking one sweeps.
void DrawScreen(QPainter& p, QColor rim, QColor face) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(rim, 2));
  p.setBrush(face);
  p.drawEllipse(QRectF(2, 2, kSide - 4, kSide - 4));
  p.setPen(QPen(rim.lighter(140), 1));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(9, 9, kSide - 18, kSide - 18));
  p.drawLine(QPointF(kSide / 2.0, 4), QPointF(kSide / 2.0, kSide - 4));
  p.drawLine(QPointF(4, kSide / 2.0), QPointF(kSide - 4, kSide / 2.0));
}

TPictureSet IdleSet() {
  TPictureSet set{"idle", {}, TPictureSet::Order::Forward, 700};
  for (int glow : {0, 1}) {
    QPixmap pixmap = Blank();
    QPainter p(&pixmap);
    DrawScreen(p, QColor(0x50, 0x60, 0x70), QColor(0x20, 0x30, 0x3a));
    p.setPen(Qt::NoPen);
    p.setBrush(glow ? QColor(0x9b, 0xd7, 0x70) : QColor(0x5a, 0x80, 0x48));
    p.drawEllipse(QPointF(kSide / 2.0, kSide / 2.0), 2.5, 2.5);
    set.frames << pixmap;
  }
  return set;
}

TPictureSet CheckingSet() {
  constexpr int kFrames = 12;
  TPictureSet set{"checking", {}, TPictureSet::Order::Forward, 80};
  const QPointF centre(kSide / 2.0, kSide / 2.0);
  const qreal radius = kSide / 2.0 - 3;
  for (int i = 0; i < kFrames; ++i) {
    QPixmap pixmap = Blank();
    QPainter p(&pixmap);
    DrawScreen(p, QColor(0x3c, 0xa0, 0x5a), QColor(0x10, 0x30, 0x18));
    // The beam with a fading trail behind it.
    const int angle = -i * 360 / kFrames;
    // Beam angles step by -30 degrees, so the beam turns clockwise. The gradient is opaque at the
    // beam and transparent a quarter turn counterclockwise of it, the side the beam has just left.
    QConicalGradient trail(centre, angle);
    trail.setColorAt(0.0, QColor(0x9b, 0xff, 0x90, 220));
    trail.setColorAt(0.25, QColor(0x9b, 0xff, 0x90, 0));
    trail.setColorAt(1.0, QColor(0x9b, 0xff, 0x90, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(trail);
    p.drawEllipse(centre, radius, radius);
    p.setPen(QPen(QColor(0xc8, 0xff, 0xc0), 1.5));
    const qreal rad = qDegreesToRadians(static_cast<qreal>(angle));
    // The sine is negated because screen y grows downward: at angle -90 the end point is (16, 29),
    // straight below the centre.
    p.drawLine(centre, centre + QPointF(radius * qCos(rad), -radius * qSin(rad)));
    set.frames << pixmap;
  }
  return set;
}

TPictureSet AbortingSet() {
  TPictureSet set{"aborting", {}, TPictureSet::Order::Random, 120};
  for (int shade : {0, 1, 2, 3}) {
    QPixmap pixmap = Blank();
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // A stop sign that flickers while the running checks wind down.
    QPolygonF octagon;
    for (int k = 0; k < 8; ++k) {
      const qreal a = qDegreesToRadians(22.5 + 45.0 * k);
      octagon << QPointF(kSide / 2.0 + 14 * qCos(a), kSide / 2.0 + 14 * qSin(a));
    }
    p.setPen(QPen(Qt::white, 1.5));
    p.setBrush(QColor(0xc8, 0x3c, 0x2d).lighter(100 + 12 * shade));
    p.drawPolygon(octagon);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRect(QRectF(8, kSide / 2.0 - 2.5, kSide - 16, 5));
    set.frames << pixmap;
  }
  return set;
}

}  // namespace

const TPictureSet& CheckAnimationSet(TCheckAnimation animation) {
  // The sets are painted on the first call and kept for the process; painting QPixmaps needs the
  // application object to exist by then.
  static const TPictureSet idle = IdleSet();
  static const TPictureSet checking = CheckingSet();
  static const TPictureSet aborting = AbortingSet();
  switch (animation) {
    case TCheckAnimation::Checking:
      return checking;
    case TCheckAnimation::Aborting:
      return aborting;
    case TCheckAnimation::Idle:
      break;
  }
  // Idle and any unlisted value give the idle set.
  return idle;
}

}  // namespace mk
