#include "net/thread.h"

#include <stdexcept>
#include <system_error>

#include "net/app_thread.h"
#include "net/reactor.h"

namespace mk {

TThread::TThread() = default;

TThread::~TThread() {
  // A free-on-terminate thread deletes itself on its own thread and was detached.
  if (joinable_ && !pthread_equal(thread_, pthread_self())) pthread_join(thread_, nullptr);
}

void* TThread::Trampoline(void* self) {
  static_cast<TThread*>(self)->ThreadMain();
  return nullptr;
}

void TThread::Start() {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return;
  bool free_on_terminate = FreeOnTerminate;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  // Nobody joins a thread that frees itself, and `this` may be gone as soon as it runs.
  if (free_on_terminate) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &TThread::Trampoline, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    started_ = false;
    throw std::system_error(rc, std::generic_category(), "pthread_create");
  }
  if (!free_on_terminate) {
    thread_ = thread;
    joinable_ = true;
  }
}

int TThread::WaitFor() {
  if (FreeOnTerminate) throw std::logic_error("TThread::WaitFor on a free-on-terminate thread");
  if (joinable_ && !pthread_equal(thread_, pthread_self())) {
    pthread_join(thread_, nullptr);
    joinable_ = false;
  }
  return return_value_;
}

void TThread::ThreadMain() {
  try {
    // Without descriptors for its reactor the thread cannot run its body; it still ends
    // the ordinary way, so its owner hears of it.
    reactor_ = &Reactor::ForThisThread();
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
  // Read on the app thread, where an owner may replace it (a listener going away).
  Synchronize([this] {
    if (OnTerminate) OnTerminate(this);
  });
}

bool TThread::Synchronize(const std::function<void()>& fn) { return RunOnAppThreadAndWait(fn); }

}  // namespace mk
