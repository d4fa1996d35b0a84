#include "net/thread.h"

#include <stdexcept>

#include "net/app_thread.h"
#include "net/reactor.h"

namespace mk {

TThread::TThread() = default;

TThread::~TThread() {
  // A free-on-terminate thread deletes itself on its own thread: detach, never join self.
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void TThread::Start() {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return;
  bool free_on_terminate = FreeOnTerminate;
  std::thread thread([this] { ThreadMain(); });
  if (free_on_terminate) {
    // Nobody joins a thread that frees itself, and `this` may be gone already.
    thread.detach();
  } else {
    thread_ = std::move(thread);
  }
}

int TThread::WaitFor() {
  if (FreeOnTerminate) throw std::logic_error("TThread::WaitFor on a free-on-terminate thread");
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return return_value_;
}

void TThread::ThreadMain() {
  reactor_ = &Reactor::ForThisThread();
  try {
    Execute();
  } catch (...) {
    // An escaped exception ends this thread, not the process; the owner still hears of
    // the end through OnTerminate.
  }
  reactor_ = nullptr;
  finished_ = true;
  try {
    DoTerminate();
  } catch (...) {
    // The notification's own failure must not take the process down with this thread.
  }
  if (FreeOnTerminate) delete this;
}

void TThread::DoTerminate() {
  if (!OnTerminate) return;
  Synchronize([this] { OnTerminate(this); });
}

bool TThread::Synchronize(const std::function<void()>& fn) { return RunOnAppThreadAndWait(fn); }

}  // namespace mk
