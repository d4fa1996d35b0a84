#pragma once

#include <QObject>
#include <QSocketNotifier>

namespace mk {

class Reactor;

// Drives the app thread's reactor from Qt's loop: the reactor is one pollable descriptor,
// so a single notifier on it is enough and no second loop ever runs.
class ReactorBridge : public QObject {
  Q_OBJECT
 public:
  explicit ReactorBridge(Reactor& reactor, QObject* parent = nullptr);

 Q_SIGNALS:
  // The reactor ran a quit request (a signal, a test).
  void QuitRequested();

 private:
  void RunReady();

  Reactor& reactor_;
  QSocketNotifier notifier_;
};

}  // namespace mk
