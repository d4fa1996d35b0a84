#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace mk {

class Reactor;

// A thread object in the manner sessions and fetch workers need: created suspended,
// started explicitly, with a return value, an optional free-on-terminate, and a thread-end
// notification (OnTerminate) that runs on the app thread while this thread waits.
class TThread {
 public:
  static constexpr size_t kStackSize = 512 * 1024;
  // A Reusable thread (free-on-terminate too) whose object is done does not end at once:
  // it parks, with its reactor, for the next Reusable thread to be started, which then
  // runs on it instead of on a new thread (a browser opens connections in bursts). At most
  // MaxParkedThreads() wait at a time, each this long; the others end.
  static constexpr int kParkedThreadIdleMs = 10 * 1000;
  // A parked thread keeps its reactor's two or three descriptors, so the park holds at most
  // a sixteenth of the descriptor limit, between these bounds. Fifty browser connections
  // that come and go need about as many threads: a smaller park makes and ends a thread
  // for every few connections.
  static constexpr size_t kMinParkedThreads = 4;
  static constexpr size_t kMaxParkedThreads = 64;
  static size_t MaxParkedThreads();
  // Threads parked now (for tests and the status).
  static size_t ParkedThreads();

  using TNotifyEvent = std::function<void(TThread* sender)>;

  TThread();
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Starts the suspended thread once; later calls do nothing.
  void Start();
  // Asks Execute to finish: sets Terminated() for code that polls it.
  void Terminate() { terminated_ = true; }
  // Waits for the thread to end and returns its ReturnValue. Not for free-on-terminate
  // threads, whose object may be gone by then.
  int WaitFor();

  bool Started() const { return started_; }
  bool Finished() const { return finished_; }
  bool Terminated() const { return terminated_; }
  int ReturnValue() const { return return_value_; }

  // With FreeOnTerminate the object deletes itself on its own thread once the thread-end
  // notification has run; set it before Start.
  bool FreeOnTerminate = false;
  // With FreeOnTerminate: the thread may come from, and go back to, the parked ones. Set
  // before Start; for objects that leave nothing on their thread but its reactor.
  bool Reusable = false;
  TNotifyEvent OnTerminate;

  // The thread's reactor, once Execute runs (the thread creates it on its first use).
  Reactor* ThreadReactor() const { return reactor_.load(); }

 protected:
  virtual void Execute() = 0;
  // Delivers OnTerminate on the app thread and waits for it.
  virtual void DoTerminate();
  void SetReturnValue(int value) { return_value_ = value; }
  // Runs fn on the app thread while this thread waits (see RunOnAppThreadAndWait).
  static bool Synchronize(const std::function<void()>& fn);

 private:
  void ThreadMain();

  // pthread rather than std::thread: sessions need a small stack, not the default 8 MiB
  // (which is too large for the C library to keep for reuse).
  pthread_t thread_{};
  bool joinable_ = false;
  static void* Trampoline(void* self);
  // What a thread of free-on-terminate objects does after each: parks until the next comes
  // (true) or its time is up (false).
  static bool ParkFor(TThread*& next);
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> terminated_{false};
  std::atomic<Reactor*> reactor_{nullptr};
  int return_value_ = 0;
};

}  // namespace mk
