#pragma once

#include <QLabel>
#include <QPixmap>
#include <QString>
#include <QTimer>
#include <QVector>
#include <random>

#include "proxylist/check_engine.h"

namespace mk {

// A set of frames and how to play them.
struct TPictureSet {
  enum class Order { Forward, Backward, Random };
  QString name;
  QVector<QPixmap> frames;
  Order order = Order::Forward;
  int interval_ms = 100;
};

// Plays the frames of a picture set forward, backward or at random, one per interval;
// a set of one frame just stands. Switching sets starts the new one from its beginning.
class TAnimator : public QLabel {
  Q_OBJECT
 public:
  explicit TAnimator(QWidget* parent = nullptr);

  void Play(const TPictureSet& set);
  const QString& SetName() const { return set_.name; }
  int Frame() const { return frame_; }
  bool Running() const { return timer_.isActive(); }

 Q_SIGNALS:
  // A frame was put up (also the first one of a set).
  void FrameShown(int frame);

 private:
  void Step();
  void ShowFrame();

  TPictureSet set_;
  int frame_ = 0;
  QTimer timer_;
  std::minstd_rand random_{12345};
};

// The list window's three picture sets: idle, checking and aborting.
const TPictureSet& CheckAnimationSet(TCheckAnimation animation);

}  // namespace mk
