#include "ui/reactor_bridge.h"

#include "net/reactor.h"

namespace mk {

ReactorBridge::ReactorBridge(Reactor& reactor, QObject* parent)
    : QObject(parent), reactor_(reactor), notifier_(reactor.Fd(), QSocketNotifier::Read) {
  connect(&notifier_, &QSocketNotifier::activated, this, &ReactorBridge::RunReady);
}

void ReactorBridge::RunReady() {
  // Never blocks: Qt only calls here once the descriptor is readable.
  if (reactor_.RunOnce(0)) {
    reactor_.ClearQuit();
    Q_EMIT QuitRequested();
  }
}

}  // namespace mk
