#include "net/thread.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "net/app_thread.h"
#include "net/reactor.h"

namespace mk {
namespace {

struct ParkedThread {
  std::condition_variable wake;
  TThread* next = nullptr;
};

// Never destroyed: a parked thread may still wait on it while the process exits.
struct ThreadPark {
  std::mutex mutex;
  std::vector<ParkedThread*> idle;  // the most recently parked last
};
ThreadPark& Park() {
  static auto* park = new ThreadPark;
  return *park;
}

}  // namespace

TThread::TThread() = default;

size_t TThread::MaxParkedThreads() {
  // Read once: the agent sets its limit at start, before any session ends.
  static const size_t bound = [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxParkedThreads;
    return std::clamp<size_t>(limit.rlim_cur / 16, kMinParkedThreads, kMaxParkedThreads);
  }();
  return bound;
}

size_t TThread::ParkedThreads() {
  std::lock_guard lock(Park().mutex);
  return Park().idle.size();
}

bool TThread::ParkFor(TThread*& next) {
  // The reactor is the last owner's no more: nothing it left (a timer, a posted task, a
  // mailbox someone still holds) may reach the next.
  if (Reactor* reactor = Reactor::Current()) {
    try {
      reactor->Recycle();
    } catch (...) {
      return false;  // out of descriptors: this thread ends, a later one starts afresh
    }
  }
  ParkedThread me;
  ThreadPark& park = Park();
  std::unique_lock lock(park.mutex);
  if (park.idle.size() >= MaxParkedThreads()) return false;
  park.idle.push_back(&me);
  if (!me.wake.wait_for(lock, std::chrono::milliseconds(kParkedThreadIdleMs), [&] { return me.next != nullptr; })) {
    std::erase(park.idle, &me);
    return false;
  }
  next = me.next;
  return true;
}

TThread::~TThread() {
  // A free-on-terminate thread deletes itself on its own thread and was detached.
  if (joinable_ && !pthread_equal(thread_, pthread_self())) pthread_join(thread_, nullptr);
}

void* TThread::Trampoline(void* self) {
  auto* thread = static_cast<TThread*>(self);
  // Read first: a free-on-terminate object is gone once its body has run.
  const bool reused = thread->FreeOnTerminate && thread->Reusable;
  thread->ThreadMain();
  while (reused && ParkFor(thread)) thread->ThreadMain();
  return nullptr;
}

void TThread::Start() {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return;
  bool free_on_terminate = FreeOnTerminate;
  if (free_on_terminate && Reusable) {
    // A parked thread takes it: no thread to create, and its reactor is made already.
    ThreadPark& park = Park();
    std::lock_guard lock(park.mutex);
    if (!park.idle.empty()) {
      ParkedThread* parked = park.idle.back();
      park.idle.pop_back();
      parked->next = this;
      parked->wake.notify_one();
      return;
    }
  }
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

bool TThread::Synchronize(const std::function<void()>& fn) {
  return RunOnAppThreadAndWait(fn);
}

}  // namespace mk
